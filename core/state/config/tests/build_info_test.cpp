#include "core/state/config/build_info.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::core::build_info {
namespace {

using log::Level;

BuildInputs inputs(std::string commit, std::string dirty, std::string time, std::string channel,
                   std::string version = "1.4.2") {
    return BuildInputs{std::move(commit), std::move(dirty), std::move(time), std::move(channel), std::move(version)};
}

TEST(BuildStamp, NothingGiven) {
    auto info = read_build_stamp(inputs("", "", "", ""));
    EXPECT_FALSE(info.commit);
    EXPECT_FALSE(info.dirty);
    EXPECT_FALSE(info.built_at);
    EXPECT_EQ(info.channel, BuildChannel::Dev);
    EXPECT_TRUE(info.problems.empty());
    EXPECT_EQ(build_label(info), "1.4.2 \u00b7 dev");

    log::ScopedCapture cap;
    build_info(info, "halvern-app");
    auto start = cap->find("halvern_core::build_info", "halvern-app 1.4.2 \u00b7 dev");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].level, Level::Info);
    EXPECT_EQ(start[0].field_text("commit"), "dev");
    EXPECT_EQ(start[0].field_text("dirty"), "?");
    EXPECT_EQ(start[0].field_text("built_at"), "-");
    EXPECT_EQ(start[0].field_text("channel"), "dev");
    EXPECT_EQ(start[0].field_text("test_signing_key"), "false");
    EXPECT_FALSE(start[0].field_text("exe").empty());
    auto note = cap->containing("no build stamp (HALVERN_BUILD_COMMIT, HALVERN_BUILD_DIRTY, HALVERN_BUILD_TIME, "
                                "HALVERN_BUILD_CHANNEL not given): a development build; ");
    ASSERT_EQ(note.size(), 1u);
    EXPECT_EQ(note[0].level, Level::Debug);
}

TEST(BuildStamp, AcceptedValues) {
    auto info = read_build_stamp(inputs(" ABCDEF1 ", "TRUE", "2024-05-01T12:30:00Z", "Release ", " 2.0.0 "));
    EXPECT_EQ(info.commit, "abcdef1");
    EXPECT_EQ(info.dirty, true);
    EXPECT_EQ(info.built_at, "2024-05-01T12:30:00Z");
    EXPECT_EQ(info.channel, BuildChannel::Release);
    EXPECT_EQ(info.version, "2.0.0");
    EXPECT_TRUE(info.problems.empty());
    EXPECT_EQ(build_label(info), "2.0.0 \u00b7 abcdef1-dirty \u00b7 release");
}

TEST(BuildStamp, Labels) {
    std::string c40(40, 'a');
    struct Row {
        BuildInputs in;
        std::string label;
    };
    const Row rows[] = {
        {inputs(c40, "0", "", "release"), "1.4.2"},
        {inputs(c40, "false", "", "dev"), "1.4.2 \u00b7 aaaaaaa \u00b7 dev"},
        {inputs("1a2b3c4d", "", "", "dev"), "1.4.2 \u00b7 1a2b3c4? \u00b7 dev"},
        {inputs("1a2b3c4", "", "", "release"), "1.4.2 \u00b7 1a2b3c4? \u00b7 release"},
        {inputs("", "0", "", "release"), "1.4.2 \u00b7 release"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(build_label(read_build_stamp(row.in)), row.label);
    }
}

TEST(BuildStamp, RefusedValues) {
    struct Row {
        BuildInputs in;
        std::string problem;
    };
    const Row rows[] = {
        {inputs("xyz1234", "", "", ""), "HALVERN_BUILD_COMMIT=\"xyz1234\" (not a hex commit hash)"},
        {inputs("abc", "", "", ""), "HALVERN_BUILD_COMMIT=\"abc\" (not 7 to 40 hex digits)"},
        {inputs(std::string(41, 'a'), "", "", ""),
         "HALVERN_BUILD_COMMIT=\"" + std::string(41, 'a') + "\" (not 7 to 40 hex digits)"},
        {inputs("", "yes", "", ""), "HALVERN_BUILD_DIRTY=\"yes\" (expected 1 or 0)"},
        {inputs("", "", "2024-5-01T12:30:00Z", ""),
         "HALVERN_BUILD_TIME=\"2024-5-01T12:30:00Z\" (expected YYYY-MM-DDTHH:MM:SSZ)"},
        {inputs("", "", "2024-05-01 12:30:00Z", ""),
         "HALVERN_BUILD_TIME=\"2024-05-01 12:30:00Z\" (expected YYYY-MM-DDTHH:MM:SSZ)"},
        {inputs("", "", "", "beta"), "HALVERN_BUILD_CHANNEL=\"beta\" (expected dev or release; taken as dev)"},
        {inputs("", "", "", "a\"b"), "HALVERN_BUILD_CHANNEL=\"a\\\"b\" (expected dev or release; taken as dev)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.problem);
        auto info = read_build_stamp(row.in);
        ASSERT_EQ(info.problems.size(), 1u);
        EXPECT_EQ(info.problems[0], row.problem);
        EXPECT_FALSE(info.commit);
        EXPECT_FALSE(info.dirty);
        EXPECT_FALSE(info.built_at);
        EXPECT_EQ(info.channel, BuildChannel::Dev);
    }
    log::ScopedCapture cap;
    build_info(read_build_stamp(inputs("xyz1234", "", "", "")), "halvern-app");
    auto warn = cap->find("halvern_core::build_info",
                          "build stamp value ignored: HALVERN_BUILD_COMMIT=\"xyz1234\" (not a hex commit hash)");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, Level::Warn);
}

TEST(BuildStamp, TestSigningKeyInStartLine) {
    auto info = read_build_stamp(inputs(std::string(40, 'b'), "0", "", "release"));
    info.test_signing_key = true;
    log::ScopedCapture cap;
    build_info(info, "halvern-app");
    auto start = cap->find("halvern_core::build_info", "halvern-app 1.4.2 (TEST signing key)");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].field_text("commit"), std::string(40, 'b'));
    EXPECT_EQ(start[0].field_text("dirty"), "no");
    EXPECT_TRUE(cap->containing("no build stamp").empty());
}

TEST(HelloBuildFields, ContractCheck) {
    auto good = read_build_stamp(inputs("ABCDEF1", "1", "", "release", "1.2.3-beta.1"));
    auto stamp = hello_build_fields(good);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, (BuildStamp{"1.2.3-beta.1", "abcdef1", true, BuildChannel::Release}));

    auto no_commit = read_build_stamp(inputs("", "", "", "", "1.2.3"));
    ASSERT_TRUE(hello_build_fields(no_commit));

    log::ScopedCapture cap;
    auto bad_version = read_build_stamp(inputs("", "", "", "", "1.2"));
    EXPECT_FALSE(hello_build_fields(bad_version));
    auto w = cap->find("halvern_core::build_info",
                       "this build's build.version: agent_hello goes without its build (the server then knows the "
                       "version from the User-Agent)");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, Level::Warn);
    EXPECT_EQ(w[0].field_text("version"), "1.2");
    EXPECT_EQ(w[0].field_text("commit"), "-");

    // A commit that did not come through read_build_stamp (upper case).
    auto bad_commit = good;
    bad_commit.commit = "ABCDEF1";
    EXPECT_FALSE(hello_build_fields(bad_commit));
    EXPECT_EQ(cap->containing("this build's build.commit").size(), 1u);
}

TEST(BuildStamp, CompiledInputsRead) {
    // Whatever the build was configured with reads without failing.
    auto info = read_build_stamp();
    EXPECT_FALSE(info.version.empty());
}

}  // namespace
}  // namespace halvern::core::build_info
