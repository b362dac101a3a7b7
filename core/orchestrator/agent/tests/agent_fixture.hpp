#pragma once
// An agent built by `new_agent` on a manual runtime, with the recording
// neighbours installed, a subscriber on its events and helpers to put
// sessions and requests in its books and to read what it handed the relay.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/tests/fake_neighbours.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::agent::testing {

// The lines of `file` once its writer has written at least `count` (none
// when no file was written).
std::vector<std::string> lines_once_written(const std::filesystem::path& file, std::size_t count);

// A key id whose 43 characters are all `c` and whose bytes are all `c`.
inline text::KeyId filled_key_id(char c) {
    text::KeyId k{std::string(43, c), {}};
    k.bytes.fill(static_cast<std::uint8_t>(c));
    return k;
}

class AgentFixture : public ::testing::Test {
public:
    static config::Config base_config();

protected:
    AgentFixture() { build(); }

    // Builds the agent again from `config` (with a config.json file when
    // `with_file`).
    void build(config::Config config = base_config(), bool with_file = true);

    // A running session of `user`, admitted and listed for the window.
    FakeDriverSession& add_live(const std::string& id, std::int64_t user = 42,
                                std::optional<std::string> username = "anna_k");
    void add_pending(const std::string& id, std::int64_t user = 7);

    // What the agent handed the relay so far, in order.
    std::vector<AgentToServer> sent();
    // Their kinds with the session and reason of a session_end:
    // "session_stats s1", "session_end s1 kill_switch".
    std::vector<std::string> sent_lines();
    // The events the subscriber got so far.
    std::vector<OrchestratorEvent> events();

    const Outbox& outbox() const { return agent->outbox; }

    // A connection journal on connections.jsonl in the test's folder.
    void open_journal();
    [[nodiscard]] std::filesystem::path journal_file() const;
    // The journal file's lines once its writer has written at least
    // `count` (none when it wrote no file).
    std::vector<std::string> journal_lines(std::size_t count);

    log::ScopedCapture logs;
    base::rt::ManualRuntime sim;
    platform::TempDir dir;
    base::SeededRandom random{11};
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    FakeSessionDriver driver{calls};
    FakeAdmission admission{calls};
    std::optional<Agent> agent;
    std::optional<AgentControl> control;
    std::optional<base::rt::BroadcastReceiver<OrchestratorEvent>> subscriber;
    std::vector<std::shared_ptr<FakeDriverSession>> parts;
    std::vector<std::shared_ptr<base::rt::WatchReceiver<bool>>> peers;
};

}  // namespace halvern::core::agent::testing
