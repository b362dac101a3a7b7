#include <gtest/gtest.h>

#include <unistd.h>

#include "input/keys/window_process.hpp"

namespace halvern::input {
namespace {

TEST(WindowProcess, FactsAndOwnerTexts) {
    platform::SimProcessQuery q;
    q.windows = {{10, 100}, {11, 101}, {12, 102}, {13, 103}};
    q.processes[100] = {std::string("C:\\Games\\Foo\\foo.exe"), true, std::nullopt};
    q.processes[101] = {std::string("/opt/games/bar"), false, std::nullopt};
    q.processes[102] = {std::string(""), false, std::string("Access is denied. (5)")};
    q.processes[103] = {base::fail("The handle is invalid. (6)"), base::fail("denied"), std::nullopt};

    auto elevated = window_process_info(q, 10);
    EXPECT_EQ(elevated.exe, (OrErrorText<std::string>{"foo.exe"}));
    EXPECT_EQ(elevated.elevated, (OrErrorText<bool>{true}));
    EXPECT_EQ(elevated.process_id, 100u);
    EXPECT_TRUE(elevated.agent_elevated.has_value());
    EXPECT_EQ(window_process_info(q, 11).exe.value(), "bar");

    auto gone = window_process_info(q, 99);
    EXPECT_EQ(gone.exe.error(), "the window is gone");
    EXPECT_EQ(gone.elevated.error(), "the window is gone");
    EXPECT_EQ(gone.process_id, 0u);

    auto refused = window_process_info(q, 12);
    EXPECT_EQ(refused.exe.error(), "OpenProcess: Access is denied. (5)");
    EXPECT_EQ(refused.process_id, 102u);
    auto unreadable = window_process_info(q, 13);
    EXPECT_EQ(unreadable.exe.error(), "QueryFullProcessImageNameW: The handle is invalid. (6)");
    EXPECT_EQ(q.open_handles, 0);  // every opened process is closed

    EXPECT_EQ(window_owner_text(q, 99), "unknown (the window is gone)");
    EXPECT_EQ(window_owner_text(q, 12), "unknown, pid 102 (OpenProcess: Access is denied. (5))");
    EXPECT_EQ(window_owner_text(q, 13), "unknown, pid 103 (QueryFullProcessImageNameW: The handle is invalid. (6))");
    EXPECT_EQ(window_owner_text(q, 10), "foo.exe");
    EXPECT_EQ(q.open_handles, 0);
}

TEST(WindowProcess, LinuxReadsProcForItsOwnProcess) {
    platform::SimWindowSystem windows;
    platform::SimWindow w;
    w.id = 7;
    w.pid = static_cast<std::uint32_t>(getpid());
    windows.windows.push_back(w);
    windows.paths[static_cast<std::uint32_t>(getpid())] = std::string("/usr/bin/halvern_app");
    auto q = platform::linux_process_query(windows);
    auto facts = window_process_info(*q, 7);
    EXPECT_EQ(facts.exe.value(), "halvern_app");
    // Whatever user runs the tests: the answer matches the effective uid.
    EXPECT_EQ(facts.elevated.value(), geteuid() == 0);
    EXPECT_EQ(*q->own_elevated(), geteuid() == 0);
}

}  // namespace
}  // namespace halvern::input
