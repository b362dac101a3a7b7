#pragma once
// Covers a session's start between the opening of its input and its
// registration: released while still armed (a panic, the orchestrator
// gone, a set-up given up) it sets the session's ending flag, refuses its
// input and closes the input on a thread of its own, so that the stopping
// start never waits on the input driver.

#include <atomic>
#include <memory>
#include <string>

#include "core/orchestrator/offload/book.hpp"
#include "core/session/input_session/input_session.hpp"

namespace halvern::core::session {

class SessionStartGuard {
public:
    SessionStartGuard(std::string session, input_session::SharedInputSession input,
                      std::shared_ptr<std::atomic<bool>> ending, offload::Offload offload)
        : session_(std::move(session)), input_(std::move(input)), ending_(std::move(ending)), offload_(std::move(offload)) {}
    SessionStartGuard(const SessionStartGuard&) = delete;
    SessionStartGuard& operator=(const SessionStartGuard&) = delete;
    ~SessionStartGuard();

    void disarm() { armed_ = false; }
    [[nodiscard]] bool armed() const { return armed_; }

private:
    std::string session_;
    input_session::SharedInputSession input_;
    std::shared_ptr<std::atomic<bool>> ending_;
    offload::Offload offload_;
    bool armed_ = true;
};

}  // namespace halvern::core::session
