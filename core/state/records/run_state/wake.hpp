#pragma once
// The run-state thread's wake: a channel with room for one message that
// carries no data. More wakes before the thread takes one collapse into
// it; when the sending end is gone, the receiver learns that no one can
// wake it any more.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "base/time.hpp"

namespace halvern::core::run_state {

enum class WakeSend { Sent, Full, Closed };
enum class WakeWait { Woken, TimedOut, Closed };

namespace detail {
struct WakeShared {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

class WakeSender {
public:
    explicit WakeSender(std::shared_ptr<detail::WakeShared> shared) : shared_(std::move(shared)) {}
    WakeSender(WakeSender&&) = default;
    WakeSender& operator=(WakeSender&&) = delete;
    WakeSender(const WakeSender&) = delete;
    ~WakeSender();

    // Never waits.
    WakeSend try_send();

private:
    std::shared_ptr<detail::WakeShared> shared_;
};

class WakeReceiver {
public:
    explicit WakeReceiver(std::shared_ptr<detail::WakeShared> shared) : shared_(std::move(shared)) {}
    WakeReceiver(WakeReceiver&&) = default;
    WakeReceiver& operator=(WakeReceiver&&) = delete;
    WakeReceiver(const WakeReceiver&) = delete;
    ~WakeReceiver();

    // A pending wake is taken at once.
    WakeWait wait_for(base::Duration timeout);

private:
    std::shared_ptr<detail::WakeShared> shared_;
};

[[nodiscard]] std::pair<WakeSender, WakeReceiver> make_wake_channel();

}  // namespace halvern::core::run_state
