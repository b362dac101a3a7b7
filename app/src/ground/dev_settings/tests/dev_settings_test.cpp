// The development settings: every variable taken by a development build
// alone, and an empty value taken as unset.

#include <gtest/gtest.h>

#include "app/src/ground/dev_settings/dev_settings.hpp"

#include "base/log/capture_sink.hpp"

namespace halvern::app::dev_settings {
namespace {

using core::build_info::BuildChannel;

core::build_info::BuildInfo build_of(BuildChannel channel) {
    core::build_info::BuildInfo build;
    build.version = "1.4.2";
    build.channel = channel;
    return build;
}

TEST(DevSettings, OnlyADevelopmentBuildReadsTheTestsEnvironment) {
    const platform::FakeEnvironment all{{"HALVERN_TEST_BACKEND_URL", "wss://127.0.0.1:9443/agent"},
                                        {"HALVERN_TEST_CA_FILE", "/tmp/ca.pem"},
                                        {"HALVERN_TEST_COMMAND_SOCKET", "/run/user/1/c.sock"},
                                        {"HALVERN_TEST_LINK_SHAPER", "/run/user/1/shaper.sock"},
                                        {"HALVERN_TEST_WATCHDOG_TIMEOUT", "30"},
                                        {"HALVERN_TEST_UPDATE_CEILING", "1073741824"},
                                        {"HALVERN_TG_BOT_ID", "42"},
                                        {"HALVERN_TG_PUBLIC_KEY", std::string(64, 'a')}};
    const platform::FakeEnvironment empty{{"HALVERN_TEST_BACKEND_URL", ""},
                                          {"HALVERN_TEST_CA_FILE", ""},
                                          {"HALVERN_TEST_COMMAND_SOCKET", ""},
                                          {"HALVERN_TEST_LINK_SHAPER", ""}};
    const platform::FakeEnvironment none;
    const std::vector<std::string> every = {"HALVERN_TEST_BACKEND_URL", "HALVERN_TEST_CA_FILE",
                                            "HALVERN_TEST_COMMAND_SOCKET", "HALVERN_TEST_LINK_SHAPER",
                                            "HALVERN_TEST_WATCHDOG_TIMEOUT", "HALVERN_TEST_UPDATE_CEILING",
                                            "HALVERN_TG_BOT_ID", "HALVERN_TG_PUBLIC_KEY"};
    struct Row {
        const char* name;
        BuildChannel channel;
        const platform::Environment* env;
        bool set;
        std::vector<std::string> ignored;
    };
    const Row cases[] = {
        {"dev with every variable", BuildChannel::Dev, &all, true, {}},
        {"release with every variable", BuildChannel::Release, &all, false, every},
        {"release with empty values", BuildChannel::Release, &empty, false, {}},
        {"release without the variables", BuildChannel::Release, &none, false, {}},
        {"dev with empty values", BuildChannel::Dev, &empty, false, {}},
        {"dev without the variables", BuildChannel::Dev, &none, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DevSettings dev = read_dev_settings(build_of(c.channel), *c.env);
        EXPECT_EQ(dev.ignored, c.ignored);
        log::ScopedCapture capture;
        report_ignored_test_switches(dev);
        const auto lines = capture->find(log::Level::Warn, "test switches ignored: a release build takes none of them");
        ASSERT_EQ(lines.size(), c.ignored.empty() ? 0u : 1u);
        if (!c.ignored.empty()) {
            EXPECT_EQ(lines[0].field_text("ignored"),
                      "HALVERN_TEST_BACKEND_URL,HALVERN_TEST_CA_FILE,HALVERN_TEST_COMMAND_SOCKET,"
                      "HALVERN_TEST_LINK_SHAPER,HALVERN_TEST_WATCHDOG_TIMEOUT,HALVERN_TEST_UPDATE_CEILING,HALVERN_TG_BOT_ID,"
                      "HALVERN_TG_PUBLIC_KEY");
        }
        if (!c.set) {
            EXPECT_FALSE(dev.backend_url);
            EXPECT_FALSE(dev.ca_file);
            EXPECT_FALSE(dev.command_socket);
            EXPECT_FALSE(dev.link_shaper);
            EXPECT_FALSE(dev.watchdog_timeout);
            EXPECT_FALSE(dev.update_ceiling);
            continue;
        }
        EXPECT_EQ(dev.backend_url, "wss://127.0.0.1:9443/agent");
        EXPECT_EQ(dev.ca_file, "/tmp/ca.pem");
        EXPECT_EQ(dev.command_socket, std::filesystem::path("/run/user/1/c.sock"));
        EXPECT_EQ(dev.link_shaper, std::filesystem::path("/run/user/1/shaper.sock"));
        EXPECT_EQ(dev.watchdog_timeout, "30");
        EXPECT_EQ(dev.update_ceiling, "1073741824");
    }
}

TEST(DevSettings, EachVariableStandsAlone) {
    const DevSettings dev =
        read_dev_settings(build_of(BuildChannel::Dev), platform::FakeEnvironment{{"HALVERN_TEST_LINK_SHAPER", "/s"}});
    EXPECT_FALSE(dev.backend_url);
    EXPECT_FALSE(dev.ca_file);
    EXPECT_FALSE(dev.command_socket);
    EXPECT_EQ(dev.link_shaper, std::filesystem::path("/s"));
}

}  // namespace
}  // namespace halvern::app::dev_settings
