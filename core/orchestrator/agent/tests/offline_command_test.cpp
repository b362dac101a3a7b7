#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "core/orchestrator/agent/offline_command.hpp"

namespace halvern::core::agent {
namespace {

TEST(OfflineCommands, RetryDropOrServe) {
    using reconnect::AttemptWait;
    log::ScopedCapture capture;
    EXPECT_EQ(offline_treatment(AgentCommand{AgentCommand::Retry{}}, AttemptWait::UntilOwner, std::chrono::seconds(5)),
              OfflineTreatment::Retry);
    EXPECT_EQ(capture->count("owner asked to retry: connecting now"), 1u);

    AgentCommand answer{AgentCommand::RespondToPair{}};
    EXPECT_EQ(offline_treatment(answer, AttemptWait::Backoff, {}), OfflineTreatment::Drop);
    EXPECT_EQ(capture->count(fmt::format("ignoring {} while signaling is offline: it needs a live backend",
                                         answer.step_name())),
              1u);

    std::vector<AgentCommand> commands;
    commands.push_back(AgentCommand{AgentCommand::SetName{}});
    commands.push_back(AgentCommand{AgentCommand::RequestPairing{}});
    commands.push_back(AgentCommand{AgentCommand::KillSwitch{}});
    for (const AgentCommand& served : commands) {
        SCOPED_TRACE(std::string(served.step_name()));
        EXPECT_EQ(offline_treatment(served, AttemptWait::SlowRetry, {}), OfflineTreatment::Serve);
        EXPECT_EQ(capture->count(fmt::format("serving {} while signaling is offline; what it tells the backend is held "
                                             "for the next connection",
                                             served.step_name())),
                  1u);
    }
}

}  // namespace
}  // namespace halvern::core::agent
