#include "base/runtime/blocking_pool.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "base/thread.hpp"

namespace halvern::base::rt {

namespace {
// How long a thread above the idle count waits for work before it leaves.
constexpr auto kSpareLinger = std::chrono::seconds(10);
}  // namespace

BlockingPool::BlockingPool(std::size_t idle_threads, std::size_t max_threads, std::string name, ThreadStarter start)
    : name_(std::move(name)),
      start_(std::move(start)),
      idle_target_(idle_threads),
      max_threads_(std::max<std::size_t>(max_threads, 1)) {
    std::lock_guard lock(mutex_);
    while (threads_ < std::min(idle_target_, max_threads_) && start_thread_locked()) {
    }
}

BlockingPool::~BlockingPool() { stop(); }

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t BlockingPool::busy() const {
    std::lock_guard lock(mutex_);
    return jobs_.size() + (threads_ - idle_);
}

bool BlockingPool::start_thread_locked() {
    // The new thread waits for the lock this holds, so it is counted in time.
    if (auto started = start_(name_ + "-" + std::to_string(started_ + 1), [this] { run_thread(); }); !started) {
        HLOG_WARN("halvern_base::runtime", "runtime: a blocking thread could not be started",
                  {"pool", name_}, {"threads", threads_}, {"error", started.error().display()});
        return false;
    }
    ++started_;
    ++threads_;
    ++idle_;
    return true;
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (threads_ == 0 && !start_thread_locked()) return false;  // nobody would ever run it
    jobs_.push(std::move(job));
    if (idle_ < jobs_.size() && threads_ < max_threads_) start_thread_locked();
    work_.notify_one();
    return true;
}

void BlockingPool::run_thread() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty() && !stopping_) {
            if (threads_ > idle_target_) {
                work_.wait_for(lock, kSpareLinger, [&] { return !jobs_.empty() || stopping_; });
                if (jobs_.empty() && !stopping_) break;  // a spare with nothing to do leaves
            } else {
                work_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
            }
        }
        if (stopping_) break;
        auto job = std::move(jobs_.front());
        jobs_.pop();
        --idle_;
        lock.unlock();
        run_guarded([&] { job(); });
        job = nullptr;  // what the job holds goes before the thread counts as idle
        lock.lock();
        ++idle_;
    }
    --idle_;
    --threads_;
    gone_.notify_all();
}

void BlockingPool::stop() {
    std::queue<std::move_only_function<void()>> dropped;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
        work_.notify_all();
        gone_.wait(lock, [&] { return threads_ == 0; });
    }
    // Dropping a job drops its reply, so whoever waits on it hears "stopped".
}

namespace detail {

Error blocking_timed_out(const std::string& name) {
    return Error("blocking job " + name + " did not finish before its deadline", Errc::timed_out);
}

Error blocking_stopped(const std::string& name) {
    return Error("blocking job " + name + " was dropped: the pool stopped", Errc::stopped);
}

Error blocking_panicked(const std::string& name, std::exception_ptr failure) {
    std::string what = exception_text(failure);
    report_panic({name, what});
    return Error("blocking job " + name + " panicked: " + what, Errc::panicked);
}

void log_late_result(const std::string& name) {
    HLOG_DEBUG("halvern_base::runtime", "runtime: a blocking job finished after its caller gave up; undoing its result",
               {"job", name});
}

}  // namespace detail

}  // namespace halvern::base::rt
