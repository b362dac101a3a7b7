// The agent against the stand-in backend as a program and as a server that
// stops and comes back: the whole run loop over real TLS on 127.0.0.1.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/run_loop.hpp"
#include "core/orchestrator/agent/tests/connection_rig.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "platform/testing/temp_dir.hpp"

extern char** environ;

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
namespace sig = transport::signaling;

// The program with its arguments; its stdout is read line by line.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            (void)exit_code();
        }
        if (out_) fclose(out_);
    }
    std::string line() {
        char buf[512];
        if (!fgets(buf, sizeof buf, out_)) return {};
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    int exit_code() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST(BackendProgram, AScriptedBackendChecksTheAgentsHandshakeAndDropsIt) {
    platform::TempDir dir;
    {
        std::ofstream script(dir.path() / "script.txt");
        script << "# the agent's first connection\n"
                  "wait-agent\n"
                  "expect agent_hello device_id=\"device-1\" protocol_version=1\n"
                  "expect agent_auth\n"
                  "send {\"type\":\"session_end\",\"session_id\":\"s9\"}\n"
                  "drop going-away\n";
    }
    Program program({HALVERN_DEVBACKEND_PROGRAM, "--script", (dir.path() / "script.txt").string(), "--ca-out",
                     (dir.path() / "ca.pem").string()});
    const std::string listening = program.line();
    ASSERT_EQ(listening.rfind("listening wss://127.0.0.1:", 0), 0u) << listening;
    const std::string url = listening.substr(std::string("listening ").size());

    ConnectionRig rig;
    std::ifstream ca_file(dir.path() / "ca.pem");
    const std::string ca((std::istreambuf_iterator<char>(ca_file)), std::istreambuf_iterator<char>());
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(ca.find("PRIVATE KEY"), std::string::npos);
    rig.agent->link.trust = sig::ws::TlsTrust{false, ca};
    rig.start(url);
    auto outcome = rig.join();
    const auto* ended = std::get_if<ConnectionOutcome::Ended>(&outcome.v);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->link.close_code, 1001);
    // The end it sent reached the dispatch: a session this PC never
    // admitted, only counted, its line in at trace.
    bool dispatched = false;
    for (const auto& r : rig.logs->find(log::Level::Trace, "signaling message")) {
        dispatched = dispatched || (r.field_text("kind") == "session_end" && r.field_text("session") == "s9");
    }
    EXPECT_TRUE(dispatched);
    EXPECT_EQ(program.line(), "script passed");
    EXPECT_EQ(program.exit_code(), 0);
}

TEST(BackendProgram, AFailingScriptLineIsTheProgramsError) {
    platform::TempDir dir;
    {
        std::ofstream script(dir.path() / "script.txt");
        script << "frobnicate\n";
    }
    Program program({HALVERN_DEVBACKEND_PROGRAM, "--script", (dir.path() / "script.txt").string(), "--ca-out",
                     (dir.path() / "ca.pem").string()});
    (void)program.line();
    EXPECT_EQ(program.exit_code(), 1);
}

TEST(BackendRestart, HeldMessagesGoInOrderToTheNextLinkAndStaleOnesAreDropped) {
    ConnectionRig rig({}, false);
    auto loop = rig.runtime.spawn("run-agent", run_agent(*rig.agent));
    ASSERT_TRUE(rig.server.wait_authenticated(1));
    ASSERT_TRUE(base::testing::eventually([&] { return rig.logs->count("signaling link handed to the relay") == 1; }));

    // The backend goes away; while it is away the agent queues two messages
    // that survive an outage and one that does not.
    rig.server.stop_listening(true);
    ASSERT_TRUE(base::testing::eventually([&] { return rig.logs->containing("reconnecting in").size() == 1; }));
    const auto& outbox = rig.agent->outbox;
    EXPECT_TRUE(relay::send_or_hold(outbox, AgentToServer{AgentToServer::Ice{"s1", sig::IceCandidate{"c1", {}, {}, {}}}}));
    EXPECT_TRUE(relay::send_or_hold(outbox, AgentToServer{AgentToServer::DeviceName{"stale"}}));
    EXPECT_TRUE(relay::send_or_hold(outbox, AgentToServer{AgentToServer::Ice{"s1", sig::IceCandidate{"c2", {}, {}, {}}}}));
    rig.server.listen();
    // Every wait runs out on the manual clock until the agent is back.
    ASSERT_TRUE(base::testing::eventually([&] {
        rig.timers.advance(1s);
        return rig.server.authenticated() == 2;
    }));
    auto first = rig.server.expect("ice");
    auto second = rig.server.expect("ice");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->json["candidate"]["candidate"], "c1");
    EXPECT_EQ(second->json["candidate"]["candidate"], "c2");
    // Each link is told the PC's name afresh; the one held from the outage is not sent.
    for (const auto& f : rig.server.frames()) {
        if (f.kind() == "device_name") {
            EXPECT_NE(f.json.value("name", ""), "stale");
        }
    }
    EXPECT_EQ(rig.agent->link.counter, 2u);

    rig.control.reset();
    auto end = loop.blocking_join(rt::system_timers().after(20s));
    ASSERT_TRUE(end && *end);
}

}  // namespace
}  // namespace halvern::core::agent::testing
