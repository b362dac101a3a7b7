/*
 * Checks what a new handle holds before any work is done: its settings, install folder, list of
 * mirrored logs and signal. One handle comes from the service with a thread that will not start,
 * the other straight from make_game_helper_handle with a SID that cannot be read. In both cases a
 * handle is returned and carries the failure.
 */
#include <gtest/gtest.h>

#include "app/src/helper/game_helper/tests/rig.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;

TEST(HelperService, TheHandleAndItsThread) {
    TempDir program_files;
    // 2024-05-01T12:34:56.789Z, so the cut 120 s earlier is 12:32:56.789.
    auto clock = std::make_shared<base::ManualClock>(1'714'566'896'789);
    std::vector<std::string> started;
    GameHelperParts parts;
    parts.read_sid = platform::sim_user_sid(kSid);
    parts.program_files = program_files.path();
    parts.clock = clock;
    // Notes the name and refuses; the thread's body is never run, so what follows sees the handle
    // untouched by the service.
    parts.start_thread = [&](std::string name, std::function<void()>) -> base::Result<void> {
        started.push_back(name);
        return std::unexpected(base::Error("Resource temporarily unavailable"));
    };
    log::ScopedCapture logs;
    auto handle = game_helper_service(parts)->start_game_helper(nullptr);
    ASSERT_TRUE(handle);
    EXPECT_EQ(started, (std::vector<std::string>{"halvern-game-helper"}));
    EXPECT_EQ(logs->find(kTarget, "game helper: its thread did not start (Resource temporarily unavailable); the signal "
                                  "stays off in this run").size(),
              1u);
    EXPECT_TRUE(handle->config) << "settings of its own without the agent's";
    EXPECT_EQ(std::get<fs::path>(handle->install_dir), program_files.path() / "Halvern" / "GameHelper" / kSid);
    EXPECT_EQ(handle->user_sid, kSid);
    EXPECT_EQ(handle->restart.copy().last_look, handle->made_at);
    auto logs_list = handle->mirrored_logs.copy();
    ASSERT_EQ(logs_list.size(), 3u);
    EXPECT_EQ(logs_list[0].path.filename(), "setup.log");
    EXPECT_EQ(logs_list[1].rotated_path.filename(), "helper.1.log");
    EXPECT_EQ(logs_list[2].path, program_files.path() / "Halvern" / "GameHelper" / kSid / "user" / "helper.log");
    EXPECT_EQ(logs_list[0].since, "2024-05-01T12:32:56.789Z") << "120 s before the handle";
    EXPECT_FALSE(handle->signal.copy().on);
    EXPECT_FALSE(handle->signal.copy().event) << "made by the service at its start, not with the handle";

    parts.read_sid = platform::sim_user_sid(kSid, platform::SimSidFailure::SidNotRead);
    // install_dir holds either a path or the error's text. Without a SID there is no folder, and
    // so no logs to mirror.
    auto unknown = make_game_helper_handle(parts, nullptr);
    EXPECT_TRUE(unknown->sid_unknown);
    EXPECT_EQ(std::get<std::string>(unknown->install_dir), "read the account's SID: The parameter is incorrect. (0x80070057)");
    EXPECT_TRUE(unknown->mirrored_logs.copy().empty());
    // The SID becomes a folder name, so a malformed one is refused before a path is built from it.
    EXPECT_EQ(game_helper_install_dir("/opt", "S-1-x").error(), "invalid owner SID");
}

}  // namespace
}  // namespace halvern::app::game_helper
