// The async face: libcurl's multi interface driven from the calling task.
// curl says which sockets it wants watched and when its own timer falls
// due; the task waits, in one select, for a watched socket to be ready,
// that timer, the read limit, the total deadline and the caller's, and
// lets curl act. curl's timer runs on the machine's clock, as curl's own
// limits do; the read limit and the two deadlines run on the caller's.

#include <map>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "app/src/ground/https_client/client.hpp"
#include "app/src/ground/https_client/transfer.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::https {

namespace asio = boost::asio;
namespace rt = base::rt;

namespace {

// One readiness of a socket that curl watches.
struct Ready {
    curl_socket_t socket;
    int flags;
};

struct Watch {
    explicit Watch(const rt::Executor& ex) : descriptor(ex) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool gone = false;
};

// The multi handle's side of one exchange, shared with curl's callbacks.
class Driver {
public:
    Driver(const rt::Executor& executor, CURLM* multi, CURL* easy) : executor_(executor), multi_(multi), easy_(easy) {
        auto [tx, rx] = rt::unbounded_channel<Ready>();
        ready_tx_.emplace(std::move(tx));
        ready_rx.emplace(std::move(rx));
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }
    ~Driver() {
        for (auto& [socket, watch] : watches_) forget(*watch);
        if (added_) curl_multi_remove_handle(multi_, easy_);
        // The connection the multi handle keeps for the next exchange has no
        // driver until then.
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, nullptr);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool add() {
        added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
        return added_;
    }

    void act(curl_socket_t socket, int flags) {
        if (socket != CURL_SOCKET_TIMEOUT && !watches_.count(socket)) return;
        int running = 0;
        curl_multi_socket_action(multi_, socket, flags, &running);
    }

    // Lets curl act on what is ready and on its timer when it is due.
    void act_on_due() {
        while (auto r = ready_rx->try_recv()) act(r->socket, r->flags);
        if (curl_due && base::system_clock().now() >= *curl_due) {
            curl_due.reset();
            act(CURL_SOCKET_TIMEOUT, 0);
        }
    }

    // The transfer's result, once it has ended.
    std::optional<CURLcode> done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) return msg->data.result;
        }
        return std::nullopt;
    }

    // Waits for each socket as curl wants it.
    void arm() {
        using Wait = asio::posix::stream_descriptor::wait_type;
        for (auto& [socket, watch] : watches_) {
            if (watch->want & CURL_POLL_IN) wait_for(watch, socket, Wait::wait_read, &Watch::reading, CURL_CSELECT_IN);
            if (watch->want & CURL_POLL_OUT) wait_for(watch, socket, Wait::wait_write, &Watch::writing, CURL_CSELECT_OUT);
        }
    }

    std::optional<base::Instant> curl_due;
    std::optional<rt::Receiver<Ready>> ready_rx;

private:
    // One wait of one kind at a time; its readiness goes on the channel.
    void wait_for(const std::shared_ptr<Watch>& w, curl_socket_t s, asio::posix::stream_descriptor::wait_type type,
                  bool Watch::*pending, int flag) {
        if ((*w).*pending) return;
        (*w).*pending = true;
        w->descriptor.async_wait(type, [w, s, pending, flag, tx = *ready_tx_](const boost::system::error_code& ec) mutable {
            (*w).*pending = false;
            if (!ec && !w->gone) (void)tx.try_send(Ready{s, flag});
        });
    }

    static void forget(Watch& watch) {
        watch.gone = true;
        boost::system::error_code ignored;
        watch.descriptor.cancel(ignored);
        (void)watch.descriptor.release();  // the socket is curl's
    }

    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* d = static_cast<Driver*>(user);
        auto found = d->watches_.find(s);
        if (what == CURL_POLL_REMOVE) {
            if (found != d->watches_.end()) {
                forget(*found->second);
                d->watches_.erase(found);
            }
            return 0;
        }
        if (found == d->watches_.end()) {
            auto watch = std::make_shared<Watch>(d->executor_);
            boost::system::error_code ec;
            watch->descriptor.assign(s, ec);
            if (ec) return -1;
            found = d->watches_.emplace(s, std::move(watch)).first;
        }
        found->second->want = what;
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* d = static_cast<Driver*>(user);
        if (timeout_ms < 0) {
            d->curl_due.reset();
        } else {
            d->curl_due = base::system_clock().now() + std::chrono::milliseconds(timeout_ms);
        }
        return 0;
    }

    rt::Executor executor_;
    CURLM* multi_;
    CURL* easy_;
    bool added_ = false;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::optional<rt::Sender<Ready>> ready_tx_;
};

enum class Wake { Socket, CurlTimer, ReadLimit, TotalLimit, CallerLimit };
struct Woken {
    Wake why;
    Ready ready{};
};

}  // namespace

rt::Awaitable<Ended> Client::exchange(const Request& request, Hooks& hooks, Limits limits) {
    detail::ClientState& state = *impl_;
    rt::Timers& timers = limits.timers ? *limits.timers : rt::system_timers();
    const rt::Executor executor = co_await asio::this_coro::executor;
    if (!state.multi) state.multi.reset(curl_multi_init());
    if (!state.multi) co_return Ended{Fault::NotBuilt, "curl_multi_init failed", 0, false, std::nullopt};

    detail::Transfer transfer(state.easy.get(), state.settings, request, hooks);
    if (auto refused = transfer.start()) co_return std::move(*refused);
    // Declared after the transfer: its end takes the handle off the multi
    // handle before the transfer unhooks it.
    Driver driver(executor, state.multi.get(), state.easy.get());
    if (!driver.add()) co_return Ended{Fault::NotBuilt, "the transfer could not start", 0, false, std::nullopt};

    auto caller_passed = [&] { return !limits.caller.is_never() && limits.caller.passed(); };
    auto ended_by = [&](Fault fault) {
        Ended end = transfer.finish(CURLE_OK);
        end.fault = fault;
        return end;
    };
    std::uint64_t seen = transfer.activity();
    base::Instant last_bytes = timers.now();

    for (;;) {
        driver.act_on_due();
        if (transfer.activity() != seen) {
            seen = transfer.activity();
            last_bytes = timers.now();
        }
        if (auto rc = driver.done()) {
            Ended end = transfer.finish(*rc);
            // A curl limit that ends once the caller's has passed counts as the caller's.
            if (end.fault == Fault::TimedOut && caller_passed()) end.fault = Fault::CallerLimit;
            co_return end;
        }
        driver.arm();
        const rt::Deadline curl_deadline =
            driver.curl_due ? rt::system_timers().at(*driver.curl_due) : rt::Deadline::never();
        const rt::Deadline read_deadline =
            limits.read ? timers.at(rt::saturating_add(last_bytes, *limits.read)) : rt::Deadline::never();
        Woken woken = co_await rt::select<Woken>(
            rt::on(*driver.ready_rx, [](std::optional<Ready> r) { return Woken{Wake::Socket, r.value_or(Ready{})}; }),
            rt::on(curl_deadline, [](base::Instant) { return Woken{Wake::CurlTimer}; }),
            rt::on(read_deadline, [](base::Instant) { return Woken{Wake::ReadLimit}; }),
            rt::on(limits.total, [](base::Instant) { return Woken{Wake::TotalLimit}; }),
            rt::on(limits.caller, [](base::Instant) { return Woken{Wake::CallerLimit}; }));
        switch (woken.why) {
            case Wake::Socket: driver.act(woken.ready.socket, woken.ready.flags); break;
            case Wake::CurlTimer:
                if (caller_passed()) co_return ended_by(Fault::CallerLimit);
                driver.curl_due.reset();
                driver.act(CURL_SOCKET_TIMEOUT, 0);
                break;
            case Wake::ReadLimit:
                if (timers.now() - last_bytes >= *limits.read) co_return ended_by(Fault::ReadLimit);
                break;
            case Wake::TotalLimit:
                if (caller_passed()) co_return ended_by(Fault::CallerLimit);
                co_return ended_by(Fault::TotalLimit);
            case Wake::CallerLimit: co_return ended_by(Fault::CallerLimit);
        }
    }
}

}  // namespace halvern::app::https
