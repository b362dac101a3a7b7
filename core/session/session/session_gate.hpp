#pragma once
// A session's input as the own-window guard sees its gate: whether input
// is refused, whether the gate is open, and the release of what this
// session holds. The apply step and the own-window watch each build their
// view of the session on it.

#include <atomic>
#include <string_view>

#include "core/session/input_session/input_session.hpp"
#include "core/session/own_windows/guard.hpp"

namespace halvern::core::session {

class SessionGate : public own_windows::InputSession {
public:
    explicit SessionGate(input_session::InputSession& input) : input_(input) {}
    bool refused() const override { return input_.refused.load(std::memory_order_acquire); }
    bool gate_open() const override { return input_.open.load(std::memory_order_acquire); }
    void release_own_held_input(std::string_view why) override { input_session::release_own_held_input(input_, why); }

protected:
    input_session::InputSession& input_;
};

}  // namespace halvern::core::session
