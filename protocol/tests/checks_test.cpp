#include "protocol/checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvern::protocol {
namespace {

TEST(VersionText, Table) {
    struct Row {
        std::string text;
        bool ok;
    };
    const Row rows[] = {
        {"0.1.0", true},
        {"1.2.3", true},
        {"00001.00002.00003", true},
        {"12345.0.0", true},
        {"1.2.3-beta.1", true},
        {"1.2.3-RC-2", true},
        {"1.2.3-" + std::string(24, 'a'), true},
        // 32 bytes exactly: 17 + 1 + 14
        {"00001.00002.00003-" + std::string(14, 'x'), true},
        {"00001.00002.00003-" + std::string(15, 'x'), false},  // 33 bytes
        {"1.2.3-" + std::string(25, 'a'), false},
        {"123456.0.0", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"1..3", false},
        {".1.2.3", false},
        {"1.2.3-", false},
        {"1.2.3+build", false},
        {"1.2.3-beta_1", false},
        {"1.2.3 ", false},
        {"v1.2.3", false},
        {"", false},
        {"1.2.3-é", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(is_version_text(row.text), row.ok);
    }
}

TEST(DeviceId, Table) {
    struct Row {
        std::string text;
        bool ok;
    };
    const Row rows[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true},
        {"123E4567-E89B-42D3-A456-426614174000", true},
        {"123e4567-e89b-12d3-8456-426614174000", true},
        {"123e4567-e89b-82d3-b456-426614174000", true},
        {"123e4567-e89b-42d3-B456-426614174000", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"FFFFFFFF-FFFF-ffff-FFFF-FFFFFFFFFFFF", true},
        {"123e4567-e89b-02d3-a456-426614174000", false},  // version 0
        {"123e4567-e89b-92d3-a456-426614174000", false},  // version 9
        {"123e4567-e89b-42d3-c456-426614174000", false},  // variant c
        {"123e4567-e89b-42d3-7456-426614174000", false},  // variant 7
        {"123e4567e89b-42d3-a456-426614174000-", false},
        {"123e4567-e89b-42d3-a456-42661417400", false},
        {"123e4567-e89b-42d3-a456-4266141740000", false},
        {"123e4567-e89b-42d3-a456-42661417400g", false},
        {"{23e4567-e89b-42d3-a456-42661417400}", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(is_device_id(row.text), row.ok);
    }
}

TEST(VersionText, OnlyTheFirstHyphenSplits) {
    EXPECT_TRUE(is_version_text("1.4.2-rc-1"));
    EXPECT_FALSE(is_version_text("1.4.x"));
    EXPECT_FALSE(is_version_text("1.4.2-rc_1"));
}

TEST(OsVersionText, Table) {
    struct Row {
        std::string text;
        bool ok;
    };
    const Row rows[] = {
        {"10.0.22631", true},
        {"10.0.22631.4460", true},
        {"6.1.7601", true},
        {"999.999.999999.999999", true},  // 21 bytes
        {"10.0", false},
        {"10.0.22631.4460.1", false},
        {"1000.0.1", false},
        {"10.1000.1", false},
        {"10.0.1234567", false},
        {"10.0.1.1234567", false},
        {"10..22631", false},
        {".10.0.1", false},
        {"10.0.22631.", false},
        {"10.0.2263a", false},
        {"10.0.-1", false},
        {"", false},
        {"10.0.22631 ", false},
        {"\xd9\xa1.0.1", false},  // an Arabic-Indic digit is not ASCII
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(is_os_version_text(row.text), row.ok);
    }
}

TEST(StartFailureBeacon, NamesTheFirstFieldThatDoesNotFit) {
    const StartFailureBeacon good{"webview2_missing", "123e4567-e89b-42d3-a456-426614174000", "1.4.2", "release",
                                  "0123abc", "10.0.22631", "E_FAIL.0x80070002"};
    struct Row {
        std::string name;
        StartFailureBeacon beacon;
        std::optional<std::string_view> field;
    };
    auto with = [&](auto change) {
        StartFailureBeacon b = good;
        change(b);
        return b;
    };
    const Row rows[] = {
        {"every field fits", good, std::nullopt},
        {"no commit, no detail",
         with([](auto& b) {
             b.commit.reset();
             b.detail_code.reset();
         }),
         std::nullopt},
        {"reason and channel are not checked",
         with([](auto& b) {
             b.reason = "";
             b.channel = "\x01";
         }),
         std::nullopt},
        {"upper-case commit", with([](auto& b) { b.commit = "ABCDEF1"; }), "commit"},
        {"commit of 6", with([](auto& b) { b.commit = "abcdef"; }), "commit"},
        {"commit of 40", with([](auto& b) { b.commit = std::string(40, 'f'); }), std::nullopt},
        {"commit of 41", with([](auto& b) { b.commit = std::string(41, 'f'); }), "commit"},
        {"bad device id and version",
         with([](auto& b) {
             b.device_id = "x";
             b.version = "1.4";
         }),
         "device_id"},
        {"bad version and os",
         with([](auto& b) {
             b.version = "1.4";
             b.os = "10.0";
         }),
         "version"},
        {"bad os", with([](auto& b) { b.os = "10.0"; }), "os"},
        {"empty detail", with([](auto& b) { b.detail_code = ""; }), "detail_code"},
        {"detail of 32", with([](auto& b) { b.detail_code = std::string(32, 'Z'); }), std::nullopt},
        {"detail of 33", with([](auto& b) { b.detail_code = std::string(33, 'Z'); }), "detail_code"},
        {"detail with a space", with([](auto& b) { b.detail_code = "a b"; }), "detail_code"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check_start_failure_beacon(row.beacon), row.field);
    }
}

}  // namespace
}  // namespace halvern::protocol
