// What a development build takes from its tests' environment, and what a
// release build never does: the stand-in backend's CA and the command socket.

#include <fstream>

#include <gtest/gtest.h>

#include "app/src/ground/dev_settings/dev_settings.hpp"
#include "app/src/start/startup/test_commands.hpp"
#include "app/src/start/wiring/assembly.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::startup {
namespace {

core::build_info::BuildInfo build_of(core::build_info::BuildChannel channel) {
    core::build_info::BuildInfo build;
    build.version = "1.4.2";
    build.channel = channel;
    return build;
}

TEST(TestHooks, TheBackendsCaIsTrustedOnlyByADevelopmentBuild) {
    platform::TempDir dir;
    const auto ca = dir.path() / "ca.pem";
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    std::ofstream(ca) << pem;
    std::ofstream(dir.path() / "key.pem") << "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
    using core::build_info::BuildChannel;
    struct Case {
        const char* name;
        BuildChannel channel;
        std::optional<std::string> file;
        std::string extra;
        bool warned;
    };
    const Case cases[] = {
        {"dev with the CA", BuildChannel::Dev, ca.string(), pem, false},
        {"release with the CA", BuildChannel::Release, ca.string(), "", false},
        {"dev without the variable", BuildChannel::Dev, std::nullopt, "", false},
        {"dev with a missing file", BuildChannel::Dev, (dir.path() / "none.pem").string(), "", true},
        {"dev with no certificate in it", BuildChannel::Dev, (dir.path() / "key.pem").string(), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture logs;
        platform::FakeEnvironment env;
        if (c.file) env.set("HALVERN_TEST_CA_FILE", *c.file);
        auto trust = signalling_trust(dev_settings::read_dev_settings(build_of(c.channel), env));
        EXPECT_TRUE(trust.system_roots);
        EXPECT_EQ(trust.extra_roots_pem, c.extra);
        EXPECT_EQ(logs->containing("HALVERN_TEST_CA_FILE holds no certificate").size(), c.warned ? 1u : 0u);
    }
}

TEST(TestHooks, TheCommandSocketAndItsLines) {
    using core::build_info::BuildChannel;
    platform::FakeEnvironment env{{"HALVERN_TEST_COMMAND_SOCKET", "/run/user/1/c.sock"}};
    using dev_settings::read_dev_settings;
    EXPECT_EQ(read_dev_settings(build_of(BuildChannel::Dev), env).command_socket,
              std::filesystem::path("/run/user/1/c.sock"));
    EXPECT_FALSE(read_dev_settings(build_of(BuildChannel::Release), env).command_socket);
    EXPECT_FALSE(read_dev_settings(build_of(BuildChannel::Dev), platform::FakeEnvironment{}).command_socket);

    struct Case {
        const char* line;
        std::optional<TestCall> call;
    };
    const Case cases[] = {
        {R"({"cmd":"get_status"})", TestCall{"get_status", std::nullopt, "{}", "main"}},
        {R"({"cmd":"respond_to_pair","args":{"id":"r1","allow":true},"window":"pair-request"})",
         TestCall{"respond_to_pair", std::nullopt, R"({"id":"r1","allow":true})", "pair-request"}},
        {R"({"eval":"document.title","window":"pair-request"})", TestCall{"", "document.title", "{}", "pair-request"}},
        {R"({"eval":""})", std::nullopt},
        {R"({"eval":7})", std::nullopt},
        {R"({"cmd":""})", std::nullopt},
        {R"({"args":{}})", std::nullopt},
        {R"({"cmd":"get_status","window":7})", std::nullopt},
        {R"(["get_status"])", std::nullopt},
        {"get_status", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto call = read_test_call(c.line);
        ASSERT_EQ(call.has_value(), c.call.has_value());
        if (!call) continue;
        EXPECT_EQ(call->command, c.call->command);
        EXPECT_EQ(call->script, c.call->script);
        EXPECT_EQ(call->args, c.call->args);
        EXPECT_EQ(call->window, c.call->window);
    }
}

}  // namespace
}  // namespace halvern::app::startup
