/*
 * Passes closures from the calling thread to the thread that serves the connection, through a
 * queue guarded by a mutex. Each public operation wraps its work in run, which queues the closure
 * and blocks until it has been executed. The serving loop takes steps in order until hang_up has
 * been called and the queue is empty.
 */
#include "tools/devbackend/step_backend.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace halvern::devbackend {

struct Backend::Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void(ServerWs&)>> steps;
    bool done = false;

    void push(std::function<void(ServerWs&)> step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
        changed.notify_all();
    }
    // The next step, or none once the script is over.
    std::function<void(ServerWs&)> pop() {
        std::unique_lock lock(mutex);
        // The predicate covers both a step and the end, so a notification sent before this wait
        // began isn't lost.
        changed.wait(lock, [&] { return done || !steps.empty(); });
        // Steps win over done: those queued before hang_up still run, and only then does the empty
        // function end the serving loop.
        if (steps.empty()) return {};
        auto step = std::move(steps.front());
        steps.pop_front();
        return step;
    }
};

// The handler holds its own share of the queue and doesn't touch the Backend. queue_ must stay
// declared before server_, because the handler copies it during construction.
Backend::Backend(const TestPki* pki, std::string host)
    : queue_(std::make_shared<Queue>()),
      host_(host),
      server_(
          [queue = queue_, pki](tcp::socket& socket) {
              ServerWs ws(socket, pki);
              while (auto step = queue->pop()) step(ws);
          },
          host) {}

// Without this the serving loop would stay blocked in pop, waiting for another step.
Backend::~Backend() { hang_up(); }

std::string Backend::url(std::string_view path) const {
    std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "ws://" + host + ":" + std::to_string(server_.port()) +
           std::string(path);
}

void Backend::run(std::function<void(ServerWs&)> step) {
    // std::function needs a copyable callable and a promise can only be moved, hence the shared
    // pointer. It also keeps the promise alive if the wait below gives up first.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    queue_->push([step = std::move(step), done](ServerWs& ws) {
        try {
            step(ws);
        } catch (const std::exception&) {
            // The agent has gone (a write on a closed connection): the step
            // is over all the same.
        }
        done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        throw std::runtime_error("the backend's step did not end");
    }
}

void Backend::text(const std::string& payload) {
    run([payload](ServerWs& ws) { ws.text(payload); });
}
void Backend::binary(const std::string& payload) {
    run([payload](ServerWs& ws) { ws.binary(payload); });
}
void Backend::ping(const std::string& payload) {
    run([payload](ServerWs& ws) { ws.ping(payload); });
}
void Backend::close(std::uint16_t code, const std::string& reason) {
    run([code, reason](ServerWs& ws) { ws.close(code, reason); });
}
ServerWs::Read Backend::read() {
    // If the step throws, run swallows the exception and this default-constructed value is what
    // the caller gets.
    ServerWs::Read r;
    run([&r](ServerWs& ws) { r = ws.read(); });
    return r;
}
std::vector<std::string> Backend::pongs() {
    std::vector<std::string> p;
    run([&p](ServerWs& ws) { p = ws.pongs(); });
    return p;
}

void Backend::hang_up() {
    std::lock_guard lock(queue_->mutex);
    queue_->done = true;
    queue_->changed.notify_all();
}

}  // namespace halvern::devbackend
