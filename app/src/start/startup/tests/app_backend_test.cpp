// halvern_app against the stand-in backend, both as whole processes in one
// network namespace with only `lo`: the program connects with the
// backend's CA, completes the handshake, serves the page's commands, and
// leaves by a signal with its journal drained.

#include <gtest/gtest.h>

#include "app/src/start/startup/tests/app_process.hpp"

namespace halvern::app::testing {
namespace {

using namespace std::chrono_literals;

TEST(AppBackend, ConnectsServesThePageAndLeavesWithItsJournalDrained) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    LiveBackend backend(folders);
    ASSERT_FALSE(backend.url.empty()) << backend.process.output();

    const auto socket = command_socket(folders);
    AppProcess app(folders, {}, backend_env(folders, backend), "app");
    ASSERT_TRUE(app.wait_for_output("authenticated; 0 binding(s)")) << app.output();
    ASSERT_TRUE(backend.process.wait_for_output("agent authenticated")) << backend.process.output();
    // The hand-off is logged after the handshake's line, by another task.
    EXPECT_TRUE(app.wait_for_output("signaling link handed to the relay")) << app.output();
    // The viewer keys read at start give the backend its first nonces.
    EXPECT_TRUE(app.wait_for_output("device keys: a nonce batch sent why=connected batch=1")) << app.output();

    // The page's status as the page reads it, through the shell's commands.
    CommandClient page(socket);
    ASSERT_TRUE(page.connected());
    const std::string status = page.call(R"({"cmd":"get_status"})");
    EXPECT_NE(status.find(R"("connected":true)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("server_url":")" + backend.url + "\""), std::string::npos) << status;
    // The trusted devices as the trusted state published them: a fresh
    // folder's list, read and empty (not the view of a list never read).
    const std::string trusted = page.call(R"({"cmd":"get_trusted"})");
    EXPECT_NE(trusted.find(R"({"ok":{"state":"ok","damage":null,)"), std::string::npos) << trusted;
    EXPECT_NE(trusted.find(R"("people":[],"waiting":[])"), std::string::npos) << trusted;
    // The owner's request reaches the backend as the orchestrator's message.
    EXPECT_EQ(page.call(R"({"cmd":"request_pairing","args":{}})"), R"({"ok":null})");
    EXPECT_TRUE(app.wait_for_output("dir=out session=- kind=request_pairing")) << app.output();
    // A line of another shape is answered, and the connection goes on.
    EXPECT_NE(page.call("not json").find(R"({"error":)"), std::string::npos);
    EXPECT_EQ(page.call(R"({"cmd":"no_such_command"})"), R"({"error":"command no_such_command not found"})");

    app.signal(SIGINT);
    EXPECT_EQ(app.wait(), 0) << app.output();
    const std::string out = app.output();
    EXPECT_NE(out.find("connection journal: drained"), std::string::npos) << out;
    EXPECT_NE(out.find("this process's exit recorded kind=app_exit"), std::string::npos) << out;
}

// Without the backend's CA the link is refused at
// TLS, and the program keeps retrying without ever authenticating.
TEST(AppBackend, WithoutTheBackendsCaTheLinkIsRefused) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    LiveBackend backend(folders);
    ASSERT_FALSE(backend.url.empty()) << backend.process.output();
    AppProcess app(folders, {}, {{"HALVERN_TEST_BACKEND_URL", backend.url}, {"NO_COLOR", "1"}}, "app");
    ASSERT_TRUE(app.wait_for_output("reconnecting in")) << app.output();
    EXPECT_EQ(app.output().find("authenticated;"), std::string::npos);
    EXPECT_EQ(backend.process.output().find("agent authenticated"), std::string::npos);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << app.output();
}

}  // namespace
}  // namespace halvern::app::testing
