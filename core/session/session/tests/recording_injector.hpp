#pragma once
// An injector for the session tests that records what reached it.

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "core/session/input_session/injector.hpp"
#include "protocol/input_message.hpp"

namespace halvern::core::session::testing {

class RecordingInjector final : public input_session::Injector {
public:
    base::Result<void> apply_input(const protocol::InputMessage& event, const input_session::InputContext&) override {
        if (before_apply) before_apply();
        std::lock_guard lock(mutex);
        applied.push_back(event);
        if (fail_next) {
            fail_next = false;
            return base::fail("the device refused it");
        }
        return {};
    }
    void backend_session_start() override { ++starts; }
    void backend_session_end() override { ++ends; }
    void release_all() override { ++release_alls; }
    bool reads_cursor() override { return true; }
    bool classify_key_press(const protocol::InputMessage&, const input_session::InputContext&) override {
        return true;
    }

    std::vector<protocol::InputMessage> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(applied, {});
    }

    // Run before each event is taken, outside the lock: a test stalls the
    // injector here. Set before the first event.
    std::function<void()> before_apply;
    std::mutex mutex;
    std::vector<protocol::InputMessage> applied;
    bool fail_next = false;
    std::atomic<int> starts{0}, ends{0}, release_alls{0};
};

}  // namespace halvern::core::session::testing
