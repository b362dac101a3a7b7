#pragma once
// A wake-up for a loop that waits on it: a notification given while nothing
// waits is kept for the next wait; many collapse into one. Any thread may
// notify; the loop waits on an OS thread (`wait_for`) or, in an async task,
// awaits or selects on `receiver()` without holding up its worker.

#include <utility>

#include "base/runtime/channel.hpp"
#include "base/time.hpp"

namespace halvern::base::rt {

class Notify {
public:
    struct Wake {};

    Notify() : Notify(channel<Wake>(1)) {}

    // Never waits: with one kept already, this one joins it.
    void notify() { (void)tx_.try_send(Wake{}); }
    // Takes a kept notification without waiting.
    bool take() { return rx_.try_recv().has_value(); }
    // Waits up to `timeout` on an OS thread; true when one came.
    bool wait_for(Duration timeout) { return rx_.blocking_recv_for(timeout).has_value(); }
    // One item per kept notification, for the loop's one consumer.
    [[nodiscard]] Receiver<Wake>& receiver() { return rx_; }

private:
    explicit Notify(std::pair<Sender<Wake>, Receiver<Wake>> ends)
        : tx_(std::move(ends.first)), rx_(std::move(ends.second)) {}

    Sender<Wake> tx_;
    Receiver<Wake> rx_;
};

}  // namespace halvern::base::rt
