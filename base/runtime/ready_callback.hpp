#pragma once
// A wake-up for a thread that runs an event loop of its own (the desktop
// shell's GLib main loop), so that it can receive from the runtime's
// channels without polling:
//
//   rt::ReadyCallback ready(rx, [context] { g_main_context_wakeup(context); });
//   ...  // at the start, and each time the loop wakes:
//   do {
//       while (auto item = rx.try_recv()) show(*item);
//   } while (!ready.arm());
//
// `arm` asks for one call of the callback when the source next becomes
// ready (an item, a change, the close), or says that it is ready already.
// The call comes on the thread that made the source ready, under the
// source's lock: the callback only wakes its loop; it never touches the
// source and never blocks. Once `disarm` or the destructor has returned it
// is not called again. Any source `select` takes but a time source will do:
// a Receiver, WatchReceiver, BroadcastReceiver or OneshotReceiver. One
// thread uses a ReadyCallback; the source outlives it.

#include <functional>
#include <memory>
#include <utility>

#include "base/runtime/select_source.hpp"
#include "base/runtime/wait.hpp"

namespace halvern::base::rt {

namespace detail {

class CallbackWaiter final : public Waiter {
public:
    explicit CallbackWaiter(std::function<void()> wake) : wake_(std::move(wake)) {}

    // No deadlines: the loop keeps its own time.
    void wake_at_system_time(Instant) override {}
    // Pending again, for the next arm.
    void again() noexcept { next_round(); }

protected:
    void notify() noexcept override { wake_(); }

private:
    std::function<void()> wake_;
};

}  // namespace detail

template <class S>
class ReadyCallback {
public:
    ReadyCallback(S& source, std::function<void()> wake)
        : source_{source}, waiter_(std::make_shared<detail::CallbackWaiter>(std::move(wake))) {}
    ReadyCallback(const ReadyCallback&) = delete;
    ReadyCallback& operator=(const ReadyCallback&) = delete;
    ~ReadyCallback() { disarm(); }

    // True: the callback comes once the source is ready. False: it is ready
    // now, and no call comes; take what it has and arm again.
    [[nodiscard]] bool arm() {
        disarm();
        waiter_->again();
        armed_ = true;
        if (source_.arm(waiter_)) return true;
        disarm();
        return false;
    }

    // Forgets the arm, if any.
    void disarm() noexcept {
        if (!armed_) return;
        source_.disarm(waiter_);
        armed_ = false;
    }

private:
    SelectSource<S> source_;
    std::shared_ptr<detail::CallbackWaiter> waiter_;
    bool armed_ = false;
};

}  // namespace halvern::base::rt
