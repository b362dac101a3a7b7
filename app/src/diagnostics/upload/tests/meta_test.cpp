#include <gtest/gtest.h>

#include "app/src/diagnostics/upload/meta.hpp"
#include "app/src/diagnostics/upload/signed_text.hpp"
#include "base/base64.hpp"

namespace halvern::app::diagnostics::upload {
namespace {

std::string decoded(const std::string& text) {
    auto bytes = base::base64url_decode(text);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

ReportMeta dev_meta() {
    core::build_info::BuildInfo build;
    build.version = "0.9.1";
    ReportMeta meta;
    meta.build = report_build(build);
    meta.client_time = 1700000000000;
    return meta;
}

TEST(ReportMeta, MembersInTheirOwnOrderNullAgainstAbsent) {
    ReportMeta meta = dev_meta();
    meta.files = {{"report.json", 10, std::nullopt}, {"logs/system.log", 7, true}};
    auto text = report_meta(meta);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find('='), std::string::npos);
    EXPECT_EQ(decoded(*text),
              R"({"build":{"version":"0.9.1","commit":null,"dirty":null,"channel":"dev","built_at":null,"label":")" +
                  meta.build.label +
                  R"("},"client_time":1700000000000,"files":[{"name":"report.json","bytes":10},)"
                  R"({"name":"logs/system.log","bytes":7,"truncated":true}]})");

    meta.comment = "картинка \"застыла\"\n";
    meta.session_ids = std::vector<std::string>{"00000000-0000-0000-0000-000000000000"};
    meta.os = "Debian 12";
    meta.auto_ = ReportAuto{AutoTrigger::SessionFailed, 5, std::nullopt};
    meta.files.clear();
    const std::string json = decoded(*report_meta(meta));
    EXPECT_NE(json.find(R"("client_time":1700000000000,"comment":"картинка \"застыла\"\n","files":[],)"
                        R"("session_ids":["00000000-0000-0000-0000-000000000000"],"os":"Debian 12",)"
                        R"("auto":{"trigger":"session_failed","at":5}})"),
              std::string::npos)
        << json;
}

TEST(ReportMeta, TheLimitCountsTheEncodedText) {
    // Pads the comment so that the JSON is exactly `bytes` long.
    auto sized = [](std::size_t bytes) {
        ReportMeta meta = dev_meta();
        meta.comment = "";
        const std::size_t base = report_meta_json(meta).size();
        meta.comment = std::string(bytes - base, 'x');
        EXPECT_EQ(report_meta_json(meta).size(), bytes);
        return report_meta(meta);
    };
    auto at_limit = sized(9216);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), 12288u);
    EXPECT_EQ(sized(9217).error(), "metadata header of 12290 characters, over the server's 12288");
}

TEST(SignedText, FiftySevenBytesBesideItsValuesAndNoLineBreaks) {
    SignedParts parts{"dev-1", "1700000000000", std::string(32, 'a'), std::string(64, 'b'), std::string(64, 'c')};
    auto text = signed_text(parts);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 57 + 5 + 13 + 32 + 64 + 64);
    EXPECT_TRUE(text->starts_with("halvern-agent/diag-up-v1\nPOST\n/api/diagnostics/agent\ndev-1\n"));
    EXPECT_FALSE(text->ends_with("\n"));
    parts.device = "dev\r1";
    EXPECT_EQ(signed_text(parts).error(), "the signed part device holds a line break");
    parts.device = "dev";
    parts.content_sha256 = "a\nb";
    EXPECT_EQ(signed_text(parts).error(), "the signed part content_sha256 holds a line break");

    const std::uint8_t bytes[] = {0, 15, 160};
    EXPECT_EQ(hex_text(std::span<const std::uint8_t>(bytes)), "000fa0");
    EXPECT_EQ(hex_text(std::string_view()), "");
    auto nonce = clock_nonce(1, 0x0102);
    EXPECT_EQ(hex_text(std::span<const std::uint8_t>(nonce)), "01000000000000000201000000000000");
}

TEST(SignedText, HeaderNumbersAndRedirectTargets) {
    struct Row {
        std::string_view in;
        std::optional<std::uint64_t> out;
    };
    const Row rows[] = {
        {"120", 120},
        {" +90\t", 90},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"1 2", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"1\x01", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(header_number(row.in), row.out) << row.in;

    EXPECT_EQ(redirect_shown(std::nullopt), "- (no Location)");
    EXPECT_EQ(redirect_shown("https://Other.Example:8443/secret/path?token=1"), "https://other.example");
    EXPECT_EQ(redirect_shown("/relative"), "- (Location not a URL: relative URL without a base)");
    EXPECT_EQ(redirect_shown("https://h/\x7f"), "- (Location not text)");
}

}  // namespace
}  // namespace halvern::app::diagnostics::upload
