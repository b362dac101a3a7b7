#pragma once
// What the agent-event tests share: a data directory, a manual clock, a
// loaded and installed queue in a slot of the test's own, and a relay that
// records what it is handed.

#include <gtest/gtest.h>

#include <vector>

#include "base/log/capture_sink.hpp"
#include "base/time.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "core/state/records/tests/test_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::agent_events::testing {

inline constexpr const char* kBoot = "0f8fad5b-d9cb-469f-a165-70867728950e";

class RecordingRelay final : public SignalingOutbound {
public:
    bool send_or_hold(const AgentEvent& event) override {
        messages.push_back(agent_event_message(event));
        return !gone;
    }
    std::vector<std::string> messages;
    bool gone = false;
};

inline AgentEventKind setting(bool value, PcSettingKey key = PcSettingKey::GameOnly) {
    return PcSettingChanged{key, value};
}
inline AgentEventKind desktop(std::uint64_t duration_ms) {
    return SecureDesktopEnded{SecureDesktopKind::Lock, duration_ms, std::nullopt, std::nullopt};
}

class AgentQueueTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_.path() / kFileName; }
    std::string file_text() const { return records::testing::read_text(file()); }
    void write_file(const std::string& text) const { records::testing::write_text(file(), text); }

    QueueOptions options() { return QueueOptions{nullptr, &clock_, nullptr}; }

    // Loads what the file holds and installs it in the test's slot.
    AgentEventQueue& load_and_install() {
        queue_ = load_agent_event_queue(dir_.path(), options());
        install_agent_event_queue(queue_, slot_);
        return *queue_;
    }

    std::optional<RecordOutcome> record(AgentEventKind kind, std::uint64_t at) {
        return record_agent_event(std::move(kind), at, slot_);
    }

    platform::TempDir dir_;
    base::ManualClock clock_{1'700'000'000'000};
    log::ScopedCapture cap_;
    QueueSlot slot_;
    QueueHandle queue_;
};

}  // namespace halvern::core::agent_events::testing
