#include "protocol/checks.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halvern::protocol
