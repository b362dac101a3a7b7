#include <gtest/gtest.h>

#include "game-helper/record/run_level.hpp"

namespace gh = halvern::game_helper;

namespace {

std::string describe(const std::expected<std::optional<gh::ExecutionLevel>, std::string>& got) {
    if (!got) return "error: " + got.error();
    if (!*got) return "none";
    return std::string(gh::execution_level_text(**got));
}

}  // namespace

TEST(RunLevel, ExecutionLevelFromManifestText) {
    struct Row {
        const char* name;
        const char* text;
        const char* want;
    } rows[] = {
        {"no element", "<assembly/>", "none"},
        {"only in a comment", "<!-- <requestedExecutionLevel level=\"requireAdministrator\"/> -->", "none"},
        {"comment closed at its own opening", "<!-->x<requestedExecutionLevel level='highestAvailable'/>", "highestAvailable"},
        {"unclosed comment drops the rest", "<a/><!-- <requestedExecutionLevel level='asInvoker'/>", "none"},
        {"single quotes then uiAccess",
         "<requestedExecutionLevel level='requireAdministrator' uiAccess='false'/>", "requireAdministrator"},
        {"leveled and xlevel passed over",
         "<requestedExecutionLevel leveled=\"x\" xlevel=\"y\" level = \" asInvoker \"/>", "asInvoker"},
        {"upper case", "<REQUESTEDEXECUTIONLEVEL LEVEL=\"HIGHESTAVAILABLE\"/>", "highestAvailable"},
        {"no level", "<requestedExecutionLevel uiAccess='false'/>",
         "error: the manifest's requestedExecutionLevel has no level"},
        {"level past the element's end", "<requestedExecutionLevel/> <x level='asInvoker'/>",
         "error: the manifest's requestedExecutionLevel has no level"},
        {"unquoted", "<requestedExecutionLevel level=requireAdministrator/>",
         "error: the manifest's execution level is not quoted"},
        {"unclosed", "<requestedExecutionLevel level=\"asInvoker", "error: the manifest's execution level is not closed"},
        {"unknown", "<requestedExecutionLevel level=\" Admin \"/>", "error: the manifest asks for an unknown level admin"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(describe(gh::parse_execution_level(row.text)), row.want);
    }
}

TEST(RunLevel, ManifestBytesDecoded) {
    std::string utf8 = "<requestedExecutionLevel level='highestAvailable'/>";
    std::string utf16 = "\xFF\xFE";
    for (char c : utf8) {
        utf16 += c;
        utf16 += '\0';
    }
    utf16 += 'x';  // an odd last byte is dropped
    EXPECT_EQ(gh::decode_manifest_text(utf16), utf8);
    EXPECT_EQ(gh::decode_manifest_text("\xEF\xBB\xBF" + utf8), utf8);
    EXPECT_EQ(gh::decode_manifest_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(RunLevel, LayersThenManifest) {
    using gh::ExecutionLevel;
    std::vector<gh::LayerValue> admin{{"the owner's settings", "~ HIGHDPIAWARE RunAsAdmin"},
                                      {"the machine's settings", "RUNASADMIN"}};
    struct Row {
        gh::ManifestOutcome manifest;
        std::vector<gh::LayerValue> layers;
        gh::RunLevel level;
        const char* why;
    } rows[] = {
        {ExecutionLevel::AsInvoker, admin, gh::RunLevel::Highest,
         "manifest asInvoker; compatibility layer ~ HIGHDPIAWARE RunAsAdmin in the owner's settings"},
        {ExecutionLevel::AsInvoker, {}, gh::RunLevel::Lua, "manifest asInvoker; no RUNASADMIN layer"},
        {ExecutionLevel::HighestAvailable, {{"the owner's settings", "RUNASADMINX"}}, gh::RunLevel::Highest,
         "manifest highestAvailable; no RUNASADMIN layer"},
        {std::monostate{}, {}, gh::RunLevel::Lua, "no execution level in a manifest; no RUNASADMIN layer"},
        {std::string("bad"), {}, gh::RunLevel::Lua, "manifest not read (bad); no RUNASADMIN layer"},
    };
    for (const auto& row : rows) {
        auto got = gh::run_level_from_exe(row.manifest, row.layers);
        EXPECT_EQ(got.level, row.level) << row.why;
        EXPECT_EQ(got.why, row.why);
    }
}
