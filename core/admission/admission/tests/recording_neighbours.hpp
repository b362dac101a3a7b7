#pragma once
// The orchestrator as the admission sees it, in tests: what it answers is
// set by the test, and what it is told is recorded.

#include <string>
#include <utility>
#include <vector>

#include "core/admission/admission/neighbours.hpp"

namespace halvern::core::admission::testing {

struct RecordingNeighbours : AdmissionNeighbours {
    std::vector<Binding> bindings;
    std::vector<std::string> running;
    bool pc_allow = false;
    std::vector<std::pair<std::vector<Binding>, std::string>> games;

    std::vector<Binding> pc_bindings() override { return bindings; }
    std::vector<std::string> running_sessions() override { return running; }
    bool via_pc_allow() override { return pc_allow; }
    void game_roles_changed(const std::vector<Binding>& b, std::string_view why) override {
        games.emplace_back(b, std::string(why));
    }
};

}  // namespace halvern::core::admission::testing
