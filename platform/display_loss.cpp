#include "platform/display_loss.hpp"

#include <mutex>

#include "platform/linux/x11_display.hpp"

namespace halvern::platform {

namespace {

struct LossNote {
    std::mutex mutex;
    std::optional<std::string> reason;
    DisplayLossHandler handler;
    bool handed = false;
};

LossNote& note() {
    static LossNote* kept = new LossNote;  // never destroyed: a late thread may still report
    return *kept;
}

// Hands the loss to the handler once, outside the lock.
void hand_over(LossNote& n, std::unique_lock<std::mutex>& lock) {
    if (!n.reason || !n.handler || n.handed) return;
    n.handed = true;
    DisplayLossHandler handler = n.handler;
    std::string reason = *n.reason;
    lock.unlock();
    handler(reason);
}

}  // namespace

void on_display_lost(DisplayLossHandler handler) {
    LossNote& n = note();
    std::unique_lock lock(n.mutex);
    n.handler = std::move(handler);
    n.handed = false;
    hand_over(n, lock);
}

void note_display_lost(const std::string& reason) {
    LossNote& n = note();
    std::unique_lock lock(n.mutex);
    if (!n.reason) n.reason = reason;
    hand_over(n, lock);
}

std::optional<std::string> display_lost_now() {
    x11::look_at_open_connections();
    LossNote& n = note();
    std::lock_guard lock(n.mutex);
    return n.reason;
}

}  // namespace halvern::platform
