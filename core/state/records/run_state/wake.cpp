/*
 * Both ends share one WakeShared, whose flags change only under its mutex. A destroyed end clears
 * its own alive flag, which is how the other end learns that it is gone.
 */
#include "core/state/records/run_state/wake.hpp"

namespace halvern::core::run_state {

WakeSender::~WakeSender() {
    // Null after a move: the emptied end must not report the channel closed.
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->sender_alive = false;
    }
    shared_->cv.notify_all();
}

WakeSend WakeSender::try_send() {
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver_alive) return WakeSend::Closed;
        if (shared_->pending) return WakeSend::Full;
        shared_->pending = true;
    }
    shared_->cv.notify_all();
    return WakeSend::Sent;
}

WakeReceiver::~WakeReceiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
}

WakeWait WakeReceiver::wait_for(base::Duration timeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait_for(lock, timeout, [&] { return shared_->pending || !shared_->sender_alive; });
    // pending is looked at before sender_alive, so a wake sent just before the sender went is
    // still delivered once; the next wait then gives Closed.
    if (shared_->pending) {
        shared_->pending = false;
        return WakeWait::Woken;
    }
    return shared_->sender_alive ? WakeWait::TimedOut : WakeWait::Closed;
}

std::pair<WakeSender, WakeReceiver> make_wake_channel() {
    auto shared = std::make_shared<detail::WakeShared>();
    return {WakeSender(shared), WakeReceiver(shared)};
}

}  // namespace halvern::core::run_state
