// halvern_app against the stand-in backend, both as whole processes in one
// network namespace with only `lo`: the program connects with the
// backend's CA, completes the handshake, serves the page's commands, and
// leaves by a signal with its journal drained.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "app/src/startup/tests/app_process.hpp"

namespace halvern::app::testing {
namespace {

using namespace std::chrono_literals;

// One connection to the program's command socket: a line out, a line back.
class CommandClient {
public:
    explicit CommandClient(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        for (int i = 0; i < 500; ++i) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(20ms);
        }
    }
    ~CommandClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    std::string call(const std::string& line) {
        std::string out = line + "\n";
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
        std::string answer;
        char c;
        while (::recv(fd_, &c, 1, 0) == 1) {
            if (c == '\n') return answer;
            answer.push_back(c);
        }
        return answer;
    }

private:
    int fd_ = -1;
};

// The stand-in backend in live mode, and the address it listens at.
struct LiveBackend {
    explicit LiveBackend(const AppFolders& folders)
        : ca(folders.root.path() / "backend-ca.pem"),
          process(folders, {"--live", "--ca-out", ca.string()}, {{"HALVERN_APP_EXE_OVERRIDE", HALVERN_DEVBACKEND_EXE}},
                  "backend") {
        if (!process.wait_for_output("listening wss://", 10s)) return;
        std::smatch m;
        const std::string out = process.output();
        if (std::regex_search(out, m, std::regex("listening (wss://\\S+)"))) url = m[1];
    }
    std::filesystem::path ca;
    AppProcess process;
    std::string url;
};

TEST(AppBackend, ConnectsServesThePageAndLeavesWithItsJournalDrained) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    LiveBackend backend(folders);
    ASSERT_FALSE(backend.url.empty()) << backend.process.output();

    const auto socket = folders.runtime() / "commands.sock";
    AppProcess app(folders, {},
                   {{"HALVERN_TEST_BACKEND_URL", backend.url},
                    {"HALVERN_TEST_CA_FILE", backend.ca.string()},
                    {"HALVERN_TEST_COMMAND_SOCKET", socket.string()},
                    {"NO_COLOR", "1"}},
                   "app");
    ASSERT_TRUE(app.wait_for_output("authenticated; 0 binding(s)")) << app.output();
    ASSERT_TRUE(backend.process.wait_for_output("agent authenticated")) << backend.process.output();
    EXPECT_NE(app.output().find("signaling link handed to the relay"), std::string::npos);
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
