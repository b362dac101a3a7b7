#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/src/updater/fetch/manifest.hpp"
#include "app/src/updater/fetch/signature.hpp"

namespace halvern::app::updater::fetch {
namespace {

using version::SemVer;

const std::string kSha(64, 'a');

std::string platform_json(std::string_view url = "https://h.example/Halvern-1.4.0.exe", std::string_view extra = "") {
    return fmt::format(R"({{"url":"{}","signature":"c2ln","sha256":"{}","size":5{}}})", url, kSha, extra);
}

std::string doc_with(std::string_view platforms_json, std::string_view version = "1.4.0") {
    return fmt::format(R"({{"version":"{}","platforms":{}}})", version, platforms_json);
}

Manifest read(std::string_view text) {
    auto m = read_manifest(text);
    EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error());
    return m ? *m : Manifest{};
}

TEST(ManifestReader, ReadsTheFieldsAndItsForms) {
    auto m = read(R"( {"version":"v1.4.0","notes":"два слова","pub_date":"2024-05-01","platforms":{
        "windows-x86_64":{"url":"https://h.example/a/../Halvern-1.4.0.exe","signature":"c2ln","sha256":"AB","size":7,"extra":[1,{"x":null}]},
        "linux-x86_64":{"url":"https://h.example/l","signature":"s"}},
        "halvern_test_key":null,"whatever":{"deep":[true]}} )");
    EXPECT_EQ(m.version, "v1.4.0");
    EXPECT_EQ(m.notes, "два слова");
    EXPECT_EQ(m.pub_date, "2024-05-01");
    ASSERT_TRUE(m.platforms);
    ASSERT_EQ(m.platforms->size(), 2u);
    const Platform& w = m.platforms->at("windows-x86_64");
    EXPECT_EQ(w.url.href(), "https://h.example/Halvern-1.4.0.exe");
    EXPECT_EQ(w.sha256.kind, TextOrCount::Kind::Text);
    EXPECT_EQ(w.size.kind, TextOrCount::Kind::Count);
    EXPECT_EQ(w.size.count, 7u);
    EXPECT_TRUE(m.platforms->at("linux-x86_64").sha256.absent());
    EXPECT_FALSE(m.halvern_test_key);

    // `name` reads as `version`; the positional forms; nulls as absent.
    EXPECT_EQ(read(R"({"name":"1.2.3"})").version, "1.2.3");
    auto positional = read(R"(["1.2.3", null, null, {"windows-x86_64":["https://h.example/x","c2ln",null,9]}, null, null, false])");
    EXPECT_EQ(positional.version, "1.2.3");
    EXPECT_EQ(positional.platforms->at("windows-x86_64").size.count, 9u);
    EXPECT_EQ(positional.halvern_test_key, false);
    EXPECT_EQ(read(R"(["1.2.3"])").platforms, std::nullopt);
    auto flat = read(R"({"version":"1.0.0","platforms":null,"url":"https://h.example/x","signature":"c2ln","notes":null})");
    EXPECT_FALSE(flat.platforms);
    EXPECT_EQ(flat.url->href(), "https://h.example/x");
    EXPECT_TRUE(read(R"({"version":"1.0.0","platforms":{}})").platforms->empty());
    // A repeated platform key keeps the later entry.
    auto twice = read(doc_with(R"({"windows-x86_64":{"url":"https://a.example/","signature":"1"},
                                   "windows-x86_64":{"url":"https://b.example/","signature":"2"}})"));
    EXPECT_EQ(twice.platforms->at("windows-x86_64").url.href(), "https://b.example/");
}

TEST(ManifestReader, TextOrCountClassesEveryJsonValue) {
    struct Row {
        std::string_view json;
        TextOrCount::Kind kind;
        std::string text;
    };
    const Row rows[] = {
        {"null", TextOrCount::Kind::Absent, "a value that is neither text nor a byte count"},
        {R"("12")", TextOrCount::Kind::Text, "12"},
        {"0", TextOrCount::Kind::Count, "0"},
        {"18446744073709551615", TextOrCount::Kind::Count, "18446744073709551615"},
        {"18446744073709551616", TextOrCount::Kind::Other, "a value that is neither text nor a byte count"},
        {"-5", TextOrCount::Kind::Other, "a value that is neither text nor a byte count"},
        {"5.0", TextOrCount::Kind::Other, "a value that is neither text nor a byte count"},
        {"1e3", TextOrCount::Kind::Other, "a value that is neither text nor a byte count"},
        {"true", TextOrCount::Kind::Other, "a value that is neither text nor a byte count"},
        {"[1]", TextOrCount::Kind::Other, "a value that is neither text nor a byte count"},
        {R"({"a":1})", TextOrCount::Kind::Other, "a value that is neither text nor a byte count"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        auto m = read(doc_with(fmt::format(R"({{"windows-x86_64":{{"url":"https://h.example/","signature":"s","size":{}}}}})",
                                           row.json)));
        const auto& size = m.platforms->at("windows-x86_64").size;
        EXPECT_EQ(size.kind, row.kind);
        if (!size.absent()) {
            EXPECT_EQ(value_text(size), row.text);
        }
    }
    TextOrCount long_text{TextOrCount::Kind::Text, std::string(81, 'x'), 0};
    EXPECT_EQ(value_text(long_text), std::string(80, 'x') + "…");
}

TEST(ManifestReader, RefusalsNameWhatIsWrongAndWhere) {
    struct Row {
        std::string doc;
        std::string reason;  // the start of the refusal
    };
    const Row rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{\"version\":\"1.0.0\"}", "expected value at line 1 column 1"},
        {R"({"version":"1.0.0"} x)", "trailing characters at line 1 column 21"},
        {R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct Manifest"},
        {R"({"notes":"x"})", "missing field `version`"},
        {R"({"version":"1.0.0","name":"1.0.1"})", "duplicate field `version`"},
        {R"({"version":"1.0.0","notes":"a","notes":"b"})", "duplicate field `notes`"},
        {R"({"version":null})", "invalid type: null, expected a string"},
        {R"({"version":"1.0.0","notes":5})", "invalid type: integer `5`, expected a string"},
        {R"({"version":"1.0.0","platforms":[]})", "invalid type: sequence, expected a map"},
        {R"({"version":"1.0.0","halvern_test_key":"true"})", "invalid type: string \"true\", expected a boolean"},
        {doc_with(R"({"windows-x86_64":null})"), "invalid type: null, expected struct Platform"},
        {doc_with(R"({"windows-x86_64":{"url":"https://h.example/"}})"), "missing field `signature`"},
        {doc_with(R"({"windows-x86_64":{"url":null,"signature":"s"}})"), "invalid type: null, expected a string"},
        {doc_with(R"({"other":{"url":"/relative","signature":"s"}})"), "relative URL without a base"},
        {R"({"version":"1.0.0","url":"Halvern.exe"})", "relative URL without a base"},
        {doc_with(R"({"windows-x86_64":["https://h.example/"]})"),
         "invalid length 1, expected struct Platform with 4 elements"},
        {doc_with(R"({"windows-x86_64":["https://h.example/","s",null,1,2]})"),
         "invalid length 5, expected struct Platform with at most 4 elements"},
        {R"(["1.0.0",null,null,null,null,null,null,null])", "invalid length 8, expected struct Manifest with at most 7 elements"},
        {"[]", "invalid length 0, expected struct Manifest with 7 elements"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.doc);
        auto m = read_manifest(row.doc);
        ASSERT_FALSE(m);
        EXPECT_TRUE(m.error().starts_with(row.reason)) << m.error();
        if (!row.doc.empty()) {
            EXPECT_NE(m.error().find(" at line "), std::string::npos) << m.error();
        }
    }
}

TEST(ManifestRules, VersionAndEntryInTheirOrder) {
    const std::string v64 = "1.0.0-" + std::string(58, 'a');
    struct Row {
        std::string doc;
        std::expected<std::string, std::string> version;  // the version text, or the refusal
    };
    const Row rows[] = {
        {R"({"version":"v1.4.0"})", "1.4.0"},
        {R"({"version":"vvv1.4.0+build.7"})", "1.4.0+build.7"},
        {fmt::format(R"({{"version":"{}"}})", v64), v64},
        {fmt::format(R"({{"version":"{}b"}})", v64),
         std::unexpected("the manifest's version " + v64 + "… is longer than 64 characters")},
        {R"({"version":"V1.4.0"})", std::unexpected(std::string("the manifest's version V1.4.0 is not SemVer: unexpected "
                                                                "character 'V' while parsing major version number"))},
        {R"({"version":" 1.4.0"})", std::unexpected(std::string("the manifest's version  1.4.0 is not SemVer: unexpected "
                                                                "character ' ' while parsing major version number"))},
        {R"({"version":"1.4\n"})", std::unexpected(std::string("the manifest's version 1.4\\n is not SemVer: unexpected "
                                                               "character byte 0x0a after minor version number"))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.doc);
        auto v = manifest_version(read(row.doc));
        if (row.version) {
            ASSERT_TRUE(v) << v.error();
            EXPECT_EQ(version::version_text(*v), *row.version);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), row.version.error());
        }
    }

    std::string nine;
    for (char c = 'i'; c >= 'a'; --c) nine += fmt::format(R"({}"{}-{}":{})", nine.empty() ? "" : ",", c, std::string(70, c), platform_json());
    struct EntryRow {
        std::string doc;
        std::optional<std::string> refusal;
    };
    const EntryRow entries[] = {
        {doc_with("{}"), "the manifest has no windows-x86_64 entry (0 platforms: )"},
        {doc_with(fmt::format(R"({{"b":{},"a":{}}})", platform_json(), platform_json())),
         "the manifest has no windows-x86_64 entry (2 platforms: a, b)"},
        {doc_with("{" + nine + "}"),
         fmt::format("the manifest has no windows-x86_64 entry (9 platforms: {}…, {}…, {}…, {}…, {}…, {}…, {}…, {}…, …)",
                     "a-" + std::string(62, 'a'), "b-" + std::string(62, 'b'), "c-" + std::string(62, 'c'),
                     "d-" + std::string(62, 'd'), "e-" + std::string(62, 'e'), "f-" + std::string(62, 'f'),
                     "g-" + std::string(62, 'g'), "h-" + std::string(62, 'h'))},
        {R"({"version":"1.0.0"})", "the manifest has neither platforms nor a url"},
        {R"({"version":"1.0.0","url":"https://h.example/x"})", "the manifest has neither platforms nor a signature"},
        {R"({"version":"1.0.0","url":"https://h.example/x","signature":"s"})", std::nullopt},
        {doc_with(fmt::format(R"({{"windows-x86_64":{}}})", platform_json())), std::nullopt},
        // A top-level url and signature are ignored when platforms is there.
        {R"({"version":"1.0.0","platforms":{},"url":"https://h.example/x","signature":"s"})",
         "the manifest has no windows-x86_64 entry (0 platforms: )"},
    };
    for (const auto& row : entries) {
        SCOPED_TRACE(row.doc);
        auto e = select_entry(read(row.doc));
        if (row.refusal) {
            ASSERT_FALSE(e);
            EXPECT_EQ(e.error(), *row.refusal);
        } else {
            EXPECT_TRUE(e) << e.error();
        }
    }

    auto address = [](std::size_t length) {
        std::string url = "https://h.example/";
        url += std::string(length - url.size(), 'p');
        return select_entry(read(doc_with(fmt::format(R"({{"windows-x86_64":{}}})", platform_json(url))))).value();
    };
    EXPECT_EQ(check_entry_address(address(2048)), std::nullopt);
    EXPECT_EQ(check_entry_address(address(2049)), "the exe's address is 2049 characters long, more than 2048");
}

TEST(ManifestRules, NewerOnlyRulesTravelWithTheOffer) {
    struct Row {
        std::string platform;  // the windows-x86_64 entry; empty: a document without platforms
        std::expected<ExeIntegrity, std::string> integrity;
    };
    const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, 'c');
    const Row rows[] = {
        {R"({"url":"https://h.example/","signature":"s","sha256":")" + mixed + R"(","size":0})",
         ExeIntegrity{"0123456789ABCDEFABCDEF" + std::string(42, 'C'), 0}},
        {"", std::unexpected(std::string("the manifest has no platforms.windows-x86_64 entry (no sha256, no size)"))},
        {R"({"url":"https://h.example/","signature":"s","size":5})", std::unexpected(std::string("the manifest has no sha256"))},
        {R"({"url":"https://h.example/","signature":"s","sha256":")" + std::string(63, 'a') + R"(","size":5})",
         std::unexpected("manifest sha256 is not 64 hex digits: " + std::string(63, 'a'))},
        {R"({"url":"https://h.example/","signature":"s","sha256":")" + std::string(90, 'a') + R"(","size":5})",
         std::unexpected("manifest sha256 is not 64 hex digits: " + std::string(80, 'a') + "…")},
        {R"({"url":"https://h.example/","signature":"s","sha256":")" + std::string(63, 'a') + R"(g","size":5})",
         std::unexpected("manifest sha256 is not 64 hex digits: " + std::string(63, 'a') + "g")},
        {R"({"url":"https://h.example/","signature":"s","sha256":12,"size":5})",
         std::unexpected(std::string("manifest sha256 is not 64 hex digits: 12"))},
        {R"({"url":"https://h.example/","signature":"s","sha256":")" + kSha + R"("})", std::unexpected(std::string("the manifest has no size"))},
        {R"({"url":"https://h.example/","signature":"s","sha256":")" + kSha + R"(","size":"123"})",
         std::unexpected(std::string("manifest size is not a byte count: 123"))},
        {R"({"url":"https://h.example/","signature":"s","sha256":")" + kSha + R"(","size":1.5})",
         std::unexpected(std::string("manifest size is not a byte count: a value that is neither text nor a byte count"))},
        {R"({"url":"https://h.example/","signature":"s","sha256":")" + kSha + R"(","size":false})",
         std::unexpected(std::string("manifest size is not a byte count: a value that is neither text nor a byte count"))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.platform);
        std::string doc = row.platform.empty()
                              ? std::string(R"({"version":"2.0.0","url":"https://h.example/","signature":"s"})")
                              : doc_with(fmt::format(R"({{"windows-x86_64":{}}})", row.platform), "2.0.0");
        auto m = read(doc);
        auto entry = select_entry(m).value();
        auto offer = make_offer(manifest_version(m).value(), entry, "ua");
        EXPECT_EQ(offer.integrity, row.integrity);
        EXPECT_EQ(offer.version_text, "2.0.0");
        EXPECT_EQ(offer.user_agent, "ua");
        EXPECT_EQ(offer.entry.size(), 64u);
    }
}

TEST(ManifestRules, EntryIdentityOverTheValuesAsGiven) {
    auto identity = [](std::string_view version, std::string_view platform) {
        auto m = read(doc_with(fmt::format(R"({{"windows-x86_64":{}}})", platform), version));
        return entry_identity(manifest_version(m).value(), select_entry(m).value());
    };
    const std::string base = platform_json();
    const std::string id = identity("1.4.0", base);
    std::string text = "1.4.0\nhttps://h.example/Halvern-1.4.0.exe\nc2ln\n" + kSha + "\n5";
    EXPECT_EQ(id, sha256_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_EQ(identity("v1.4.0", base), id);  // the version text, not the document's
    EXPECT_NE(identity("1.4.0+b", base), id);
    EXPECT_NE(identity("1.4.0", platform_json("https://h.example/Halvern-1.4.1.exe")), id);
    EXPECT_NE(identity("1.4.0", R"({"url":"https://h.example/Halvern-1.4.0.exe","signature":"c2lo","sha256":")" + kSha +
                                    R"(","size":5})"),
              id);
    std::string upper(64, 'A');
    EXPECT_NE(identity("1.4.0", R"({"url":"https://h.example/Halvern-1.4.0.exe","signature":"c2ln","sha256":")" + upper +
                                    R"(","size":5})"),
              id);
    EXPECT_NE(identity("1.4.0", base.substr(0, base.size() - 2) + "6}"), id);
    std::string absent = "1.4.0\nhttps://h.example/x\ns\n-\n-";
    auto m = read(R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"https://h.example/x","signature":"s"}}})");
    EXPECT_EQ(entry_identity(manifest_version(m).value(), select_entry(m).value()),
              sha256_hex(reinterpret_cast<const std::uint8_t*>(absent.data()), absent.size()));
}

}  // namespace
}  // namespace halvern::app::updater::fetch
