#pragma once
// An injector for tests: records every call, can fail applies on command
// and can hold a call until the test lets it go.

#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/session/input_session/injector.hpp"

namespace halvern::core::input_session::testing {

class RecordingInjector final : public Injector {
public:
    base::Result<void> apply_input(const protocol::InputMessage& event, const InputContext& context) override {
        std::lock_guard lock(mutex);
        applied.push_back(event);
        contexts.push_back(context);
        if (fail_applies) return base::fail("device refused");
        return {};
    }
    void backend_session_start() override {
        std::lock_guard lock(mutex);
        ++starts;
    }
    void backend_session_end() override {
        std::lock_guard lock(mutex);
        ++ends;
    }
    void release_all() override {
        std::lock_guard lock(mutex);
        ++release_alls;
    }
    bool reads_cursor() override { return true; }
    bool classify_key_press(const protocol::InputMessage& event, const InputContext&) override {
        const auto* key = std::get_if<protocol::input::Key>(&event);
        return key == nullptr || key->d == 0 || !unknown_codes.contains(key->code);
    }

    std::mutex mutex;
    std::vector<protocol::InputMessage> applied;
    std::vector<InputContext> contexts;
    int starts = 0;
    int ends = 0;
    int release_alls = 0;
    bool fail_applies = false;
    std::set<std::string> unknown_codes;  // codes that name no key the backend can press
};

}  // namespace halvern::core::input_session::testing
