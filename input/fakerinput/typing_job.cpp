#include "input/fakerinput/typing_job.hpp"

namespace halvern::input {

void TypingCounters::add(const TypingCounters& o) {
    messages += o.messages;
    chars += o.chars;
    hid += o.hid;
    unicode += o.unicode;
    whole += o.whole;
    abandoned += o.abandoned;
    control += o.control;
    no_layout += o.no_layout;
    held += o.held;
    rollover += o.rollover;
    reserved += o.reserved;
    unproducible += o.unproducible;
    switch_failed += o.switch_failed;
    switches += o.switches;
    switch_ms += o.switch_ms;
    hotkey_presses += o.hotkey_presses;
}

std::size_t TypingJob::untyped() const {
    std::size_t left = chars.size() > position ? chars.size() - position : 0;
    if (left > 0 && std::holds_alternative<KeyUp>(phase)) --left;
    return left;
}

}  // namespace halvern::input
