// fetch_manifest on real libcurl against the stand-in update servers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/src/updater/fetch/manifest_fetch.hpp"
#include "app/src/updater/fetch/tests/stand.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/task.hpp"

namespace halvern::app::updater::fetch {
namespace {

using devbackend::UpdateAnswer;
using testing::Stand;
using testing::status_answer;
namespace rt = base::rt;

const std::string kPath = "/download/latest.json";

// Builds a manifest with one windows-x86_64 entry. The version is written as given, but the exe's
// name drops a leading "v": "v1.4.0" leads to Halvern-1.4.0.exe. `extra` is placed after
// "platforms" inside the outer object, so it has to begin with a comma. The doubled braces are
// fmt's escapes for single ones.
std::string manifest_json(std::string_view version, std::string_view extra = "") {
    return fmt::format(
        R"({{"version":"{}","notes":"n","pub_date":"2024-05-01","platforms":{{"windows-x86_64":{{"url":"https://{}/download/Halvern-{}.exe","signature":"c2ln","sha256":"{}","size":5}}}}{}}})",
        version, testing::primary_host(), version.starts_with('v') ? version.substr(1) : version, std::string(64, 'a'),
        extra);
}

UpdateAnswer body(std::string text) {
    UpdateAnswer a;
    a.body = std::move(text);
    return a;
}

// A text that is not SemVer makes value() throw, so a mistyped version in a test fails that test
// at once.
version::SemVer v(std::string_view text) { return version::parse_semver(text).value(); }

// Gives each test its own servers and context. The context lives across several fetch() calls, so
// the way remembered in `manifest_way` by one check is still there for the next; tests that loop
// over rows and look at that cell build a new fixture per row.
struct FetchFixture {
    Stand stand;
    FetchContext context;
    FetchFixture() {
        context.manifest_address = testing::manifest_address();
        context.key_text = "a key";
        context.user_agent = "Halvern/1.3.0 (test)";
        context.settings = stand.settings;
    }
    std::expected<CheckAnswer, std::string> fetch(std::string_view current = "1.3.0") {
        auto running = v(current);
        // block_on drives the coroutine to its end on this thread, so the answer, the log lines
        // and the servers' request counts can be read as soon as fetch() returns.
        return rt::block_on(fetch_manifest(context, running));
    }
};

// Follows one plain check from end to end: the offer's fields, the remembered way, the request as
// the server saw it and the log line. The manifest says "v1.4.0" while the offer says "1.4.0", so
// the prefix must be gone by then.
TEST(ManifestFetch, ANewerReleaseBecomesAnOfferAndTheWayIsKept) {
    FetchFixture f;
    f.stand.primary.set(kPath, body(manifest_json("v1.4.0")));
    log::ScopedCapture capture;
    auto answer = f.fetch("1.3.0");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->newer);
    EXPECT_EQ(version::version_text(*answer->latest), "1.4.0");
    const UpdateOffer& offer = *answer->newer;
    EXPECT_EQ(offer.version_text, "1.4.0");
    EXPECT_EQ(offer.url.href(), Stand::on_primary("/download/Halvern-1.4.0.exe"));
    // The manifest carries the digest as 64 times "a" and the offer holds 64 times "A": the
    // checksum is put into upper case on the way. verify_update_signature compares it without
    // regard to case, so both forms match there.
    EXPECT_EQ(offer.integrity, (ExeIntegrity{std::string(64, 'A'), 5}));
    EXPECT_EQ(offer.user_agent, "Halvern/1.3.0 (test)");
    EXPECT_EQ(f.context.manifest_way->get(), Way::Primary);
    EXPECT_EQ(f.stand.ru.requests(), 0u);
    // What went over the wire: our User-Agent and Accept, and no Accept-Encoding.
    auto seen = f.stand.primary.headers_seen(kPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["user-agent"], "Halvern/1.3.0 (test)");
    EXPECT_EQ(seen[0]["accept"], "application/json");
    EXPECT_EQ(seen[0].count("accept-encoding"), 0u);
    auto read = capture->find("halvern_app_lib::updater::fetch", "update check: manifest read");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].field_text("remote"), "1.4.0");
    EXPECT_EQ(read[0].field_text("newer"), "true");
    EXPECT_EQ(read[0].field_text("downgrade"), "false");
    // The log shows just the first 12 characters of the entry, while the offer keeps it whole.
    EXPECT_EQ(read[0].field_text("entry"), offer.entry.substr(0, 12));
    EXPECT_EQ(read[0].field_text("notes_chars"), "1");
    EXPECT_EQ(capture->count("update check: the manifest came the other way"), 0u);
}

TEST(ManifestFetch, EqualAndLowerVersionsGiveNothingNewer) {
    FetchFixture f;
    f.stand.primary.set(kPath, body(manifest_json("1.4.0+build.8")));
    struct Row {
        std::string current;
        bool newer, downgrade;
    };
    // The manifest's 1.4.0+build.8 counts as newer than 1.4.0+build.7, so build metadata takes
    // part in the order and a rebuilt release is offered. The same version is neither newer nor a
    // downgrade, 1.4.1 makes it a downgrade without an offer, and a beta of 1.4.0 is below the
    // release.
    const Row rows[] = {{"1.4.0+build.7", true, false}, {"1.4.0+build.8", false, false}, {"1.4.1", false, true},
                        {"1.4.0-beta.2", true, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.current);
        log::ScopedCapture capture;
        auto answer = f.fetch(row.current);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->newer.has_value(), row.newer);
        // `latest` is filled in every row, also where there is no offer, so a caller can tell
        // "nothing newer" from "no manifest at all".
        EXPECT_EQ(version::version_text(*answer->latest), "1.4.0+build.8");
        auto read = capture->find("halvern_app_lib::updater::fetch", "update check: manifest read");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].field_text("downgrade"), row.downgrade ? "true" : "false");
    }
}

// The primary server answers 404, so the check goes on to the ru server and succeeds there. The
// cell must then hold Ru, the way that delivered the manifest and not the one asked first, because
// the exe's download goes by it.
TEST(ManifestFetch, AFailedWayAsksTheOtherAndTheCellFollowsTheAnswer) {
    FetchFixture f;
    f.stand.primary.set(kPath, status_answer(404));
    f.stand.ru.set(kPath, body(manifest_json("1.4.0")));
    log::ScopedCapture capture;
    auto answer = f.fetch();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->newer);
    EXPECT_EQ(f.context.manifest_way->get(), Way::Ru);
    auto warn = capture->find(log::Level::Warn,
                              "update check: no manifest this way (the server answered 404 Not Found); trying the other");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field_text("endpoint"), testing::manifest_address());
    EXPECT_EQ(warn[0].field_text("next"), Stand::on_ru(kPath));
    auto other = capture->find(log::Level::Info, "update check: the manifest came the other way");
    ASSERT_EQ(other.size(), 1u);
    // "tried" counts the ways asked, the successful one included: one failure and one answer make
    // 2.
    EXPECT_EQ(other[0].field_text("tried"), "2");
    EXPECT_EQ(capture->find(log::Level::Debug, "update check: the manifest's way, for the exe")[0].field_text("way"), "ru");

    // Both failing: the check fails with both, and the cell stays.
    f.stand.ru.set(kPath, status_answer(503));
    // The cell holds Ru from the first check, yet the error still lists the primary address first:
    // the remembered way does not change the order of the next check. A check in which both ways
    // fail leaves the cell as it was.
    auto failed = f.fetch();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), fmt::format("{}: the server answered 404 Not Found; {}: the server answered 503 Service "
                                          "Unavailable",
                                          testing::manifest_address(), Stand::on_ru(kPath)));
    EXPECT_EQ(f.context.manifest_way->get(), Way::Ru);
}

// When the shared server entry already prefers the alternative, the manifest is asked there first.
// Both servers hold a good manifest, so the request counts alone show the order: one at ru, none
// at primary.
TEST(ManifestFetch, TheEntryPreferringTheAlternativeAsksItFirst) {
    FetchFixture f;
    auto entry = core::entry::load_entry(std::nullopt, "wss://" + testing::primary_host() + "/ws/agent", 1'700'000'000'000);
    (void)entry->judge_entry_path(Way::Primary, {core::entry::PathWeight::Decisive, "blocked"});
    // A precondition of the test: if the judgement above did not switch the entry to ru, the order
    // checked below would prove nothing.
    ASSERT_TRUE(entry->ru_in_use());
    f.context.server_entry = entry;
    f.stand.primary.set(kPath, body(manifest_json("1.4.0")));
    f.stand.ru.set(kPath, body(manifest_json("1.4.0")));
    log::ScopedCapture capture;
    auto answer = f.fetch();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(f.stand.ru.requests(kPath), 1u);
    EXPECT_EQ(f.stand.primary.requests(), 0u);
    EXPECT_EQ(f.context.manifest_way->get(), Way::Ru);
    // Ru was the first way here and not a fallback, so this message must stay away although the
    // cell ends at Ru, as it does in the test with the 404.
    EXPECT_EQ(capture->count("update check: the manifest came the other way"), 0u);
    EXPECT_EQ(capture->find(log::Level::Debug, "update check: asking the server")[0].field_text("endpoints"),
              fmt::format("ru={} primary={}", Stand::on_ru(kPath), testing::manifest_address()));
}

// A 204 is a complete answer meaning that there is no release, not a failure of the way. The ru
// server has a newer manifest ready to show that it is not consulted. `latest` stays empty, unlike
// in a check that read a manifest and found nothing newer.
TEST(ManifestFetch, A204EndsTheCheckOnTheFirstWay) {
    FetchFixture f;
    f.stand.primary.set(kPath, status_answer(204));
    f.stand.ru.set(kPath, body(manifest_json("1.4.0")));
    auto answer = f.fetch();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->newer);
    EXPECT_FALSE(answer->latest);
    EXPECT_EQ(f.stand.ru.requests(), 0u);
    EXPECT_EQ(f.context.manifest_way->get(), Way::Primary);
}

// The cap of 65,536 bytes is enforced at two points: on the announced Content-Length before the
// body is read, and on the bytes received when no length was announced. The rows sit exactly at
// the limit and one byte above it.
TEST(ManifestFetch, TheByteCapAnnouncedAndRead) {
    // Valid JSON padded with white space to an exact size.
    auto padded = [](std::size_t size) {
        // Trailing white space keeps the JSON valid. `size` has to be larger than the document
        // itself, since resize() would otherwise cut its end off; the smallest size used here is
        // 1,000.
        std::string doc = manifest_json("1.4.0");
        doc.resize(size, ' ');
        return doc;
    };
    struct Row {
        std::string name;
        UpdateAnswer answer;
        std::optional<std::string> failure;  // the start of the primary way's failure
    };
    auto without_length = [&](std::size_t size) {
        UpdateAnswer a = body(padded(size));
        a.length = UpdateAnswer::Length::Absent;
        return a;
    };
    // Sends a Content-Length of the test's choosing that need not fit the body. With "65537" over
    // 1,000 bytes a refusal can come from the header alone, and "+1000" shows that a length with a
    // plus sign does not fail the check.
    auto announced = [&](std::string value, std::size_t size) {
        UpdateAnswer a = body(padded(size));
        a.length = UpdateAnswer::Length::Given;
        a.length_value = std::move(value);
        return a;
    };
    const Row rows[] = {
        {"65536 bytes", body(padded(65'536)), std::nullopt},
        {"65536 bytes, no Content-Length", without_length(65'536), std::nullopt},
        {"65537 bytes", body(padded(65'537)), "the manifest announces 65537 bytes, more than the 65536 allowed"},
        {"65537 bytes, no Content-Length", without_length(65'537),
         "the manifest is longer than the 65536 bytes allowed: 65537 received, "},
        {"Content-Length 65537 over a short body", announced("65537", 1000),
         "the manifest announces 65537 bytes, more than the 65536 allowed"},
        {"Content-Length +1000", announced("+1000", 1000), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FetchFixture f;
        f.stand.primary.set(kPath, row.answer);
        // The ru server fails as well, so the primary way's failure reaches the caller in the
        // error text instead of being covered by a good answer.
        f.stand.ru.set(kPath, status_answer(404));
        log::ScopedCapture capture;
        auto answer = f.fetch();
        if (!row.failure) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_TRUE(answer->newer);
            continue;
        }
        ASSERT_FALSE(answer);
        // Only the beginning is compared, because the ru way's failure follows in the same text.
        EXPECT_TRUE(answer.error().starts_with(testing::manifest_address() + ": " + *row.failure)) << answer.error();
        if (row.failure->starts_with("the manifest is longer")) {
            auto cut = capture->find(log::Level::Warn, "update check: manifest cut, over its byte cap");
            ASSERT_EQ(cut.size(), 1u);
            EXPECT_EQ(cut[0].field_text("received"), "65537");
            EXPECT_EQ(cut[0].field_text("cap"), "65536");
            EXPECT_EQ(cut[0].field_text("content_length"), "-");
            // The byte that crosses the cap is counted in "received" but must not be kept: 65,537
            // arrive and at most 65,536 are held.
            EXPECT_LE(std::stoul(cut[0].field_text("buffered")), 65'536u);
        } else {
            auto refused = capture->find(log::Level::Warn,
                                         "update check: manifest refused, its Content-Length is over the cap; not read");
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].field_text("content_length"), "65537");
        }
    }
}

// Two limits run side by side: `read_timeout` for a pause without data and `total_timeout` for the
// whole manifest. Each row sets them well apart, so that it is clear which one ends the attempt,
// and the failure text must name that one.
TEST(ManifestFetch, AStallIsEndedByWhicheverLimitComesFirst) {
    struct Row {
        std::string name;
        std::chrono::milliseconds read, total;
        bool drip;
        std::string failure;
    };
    const Row rows[] = {
        {"headers then a stall, the whole-manifest limit", std::chrono::milliseconds(5000), std::chrono::milliseconds(1000),
         false, "no whole manifest within 1 s"},
        {"headers then a stall, the read limit", std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), false,
         "the request to " + testing::manifest_address() +
             " failed: operation timed out: nothing read for 1000 ms (after 0 bytes)"},
        {"a slow drip", std::chrono::milliseconds(5000), std::chrono::milliseconds(1500), true,
         "no whole manifest within 1.5 s"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FetchFixture f;
        f.context.settings.read_timeout = row.read;
        f.context.settings.total_timeout = row.total;
        UpdateAnswer a = body(manifest_json("1.4.0"));
        if (row.drip) {
            // Four bytes every 100 ms make about 60 bytes in the 1.5 s allowed, far less than the
            // manifest needs. Data keeps arriving well inside the 5 s read limit, so only the
            // total limit can end this row.
            a.drip_bytes = 4;
            a.drip_every = std::chrono::milliseconds(100);
        } else {
            a.stall_after_headers = true;
        }
        f.stand.primary.set(kPath, a);
        f.stand.ru.set(kPath, body(manifest_json("1.4.0")));
        log::ScopedCapture capture;
        auto answer = f.fetch();
        ASSERT_TRUE(answer) << answer.error();  // the other way answered
        auto warn = capture->find(log::Level::Warn,
                                  fmt::format("update check: no manifest this way ({}); trying the other", row.failure));
        // The collected messages serve the failure output: if the expected text is missing, the
        // test prints the warnings that did appear.
        std::string seen;
        for (const auto& r : capture->containing("no manifest this way")) seen += r.message + "\n";
        ASSERT_EQ(warn.size(), 1u) << seen;
        // The extra "given up" line belongs to the total limit, so the row ended by the read limit
        // is left out of this check.
        if (row.failure.starts_with("no whole")) {
            EXPECT_EQ(capture->count("update check: no whole manifest within the time limit; given up"), 1u);
        }
    }
}

// A manifest that arrives intact but cannot be used counts as a failure of its way, just like an
// HTTP error, so the other server is asked and its manifest gives the offer. The exact reason has
// to appear in the warning.
TEST(ManifestFetch, RefusedManifestsFailTheWay) {
    struct Row {
        std::string name;
        std::string doc;
        std::string failure;
    };
    // In the unreadable document the second line is a tab, a comma and a brace. The tab counts as
    // one column, so the brace that makes the comma a trailing one stands at column 3. The row
    // without an entry shows the list of platforms left empty after its count of 0.
    const Row rows[] = {
        {"a test manifest", manifest_json("1.4.0", R"(,"halvern_test_key":true)"),
         "the manifest is a TEST manifest (halvern_test_key: true): its builds are signed with the test key, which "
         "this build does not trust; refused"},
        {"not readable", "{\"version\":\"1.4.0\"\n\t,}",
         "the manifest is not readable: trailing comma at line 2 column 3"},
        {"not SemVer", manifest_json("1.4"),
         "the manifest's version 1.4 is not SemVer: unexpected end of input while parsing minor version number"},
        {"no entry", R"({"version":"1.4.0","platforms":{}})", "the manifest has no windows-x86_64 entry (0 platforms: )"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FetchFixture f;
        f.stand.primary.set(kPath, body(row.doc));
        f.stand.ru.set(kPath, body(manifest_json("1.4.0")));
        log::ScopedCapture capture;
        auto answer = f.fetch();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->newer);
        EXPECT_EQ(f.context.manifest_way->get(), Way::Ru);
        EXPECT_EQ(capture->find(log::Level::Warn,
                                fmt::format("update check: no manifest this way ({}); trying the other", row.failure))
                      .size(),
                  1u);
        EXPECT_EQ(capture->find(log::Level::Info, "update check: the manifest came the other way")[0].field_text("tried"),
                  "2");
    }
}

// A missing sha256 does not fail the way. The offer is made, and its `integrity` holds the error
// text in place of a digest and size, so the reason travels with the offer. The ru server has a
// complete manifest and is still not asked.
TEST(ManifestFetch, ANewerEntryWithoutItsChecksumIsStillAnOffer) {
    FetchFixture f;
    f.stand.primary.set(kPath, body(R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"https://)" +
                                    testing::primary_host() + R"(/x.exe","signature":"s","size":5}}})"));
    f.stand.ru.set(kPath, body(manifest_json("1.4.0")));
    auto answer = f.fetch();
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->newer);
    EXPECT_EQ(answer->newer->integrity, std::unexpected(std::string("the manifest has no sha256")));
    EXPECT_EQ(f.stand.ru.requests(), 0u);
    EXPECT_EQ(f.context.manifest_way->get(), Way::Primary);
}

// A key of white space alone counts as no key. Both ways fail before any connection is made, so
// both request counts stay at 0.
TEST(ManifestFetch, ABlankKeyAsksNobody) {
    FetchFixture f;
    f.context.key_text = " \n\t";
    log::ScopedCapture capture;
    auto answer = f.fetch();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), fmt::format("{}: no signature key; {}: no signature key", testing::manifest_address(),
                                          Stand::on_ru(kPath)));
    EXPECT_EQ(f.stand.primary.requests() + f.stand.ru.requests(), 0u);
    // The message comes once for each way, hence 2, while the "either" message belongs to the last
    // way alone and comes once.
    EXPECT_EQ(capture->count("update check: no signature key given; not checking"), 2u);
    EXPECT_EQ(capture->count("update check: no manifest this way either (no signature key)"), 1u);
}

// When the configured address is already the ru one there is no second way to try. The error is
// then a single failure without a "; " part, and the log says "either" after the first attempt.
TEST(ManifestFetch, AnAddressWithoutAnAlternativeIsOneWay) {
    FetchFixture f;
    f.context.manifest_address = Stand::on_ru(kPath);
    f.stand.ru.set(kPath, status_answer(500));
    log::ScopedCapture capture;
    auto answer = f.fetch();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Stand::on_ru(kPath) + ": the server answered 500 Internal Server Error");
    EXPECT_EQ(capture->count("update check: no manifest this way either (the server answered 500 Internal Server Error)"),
              1u);
    // An address of another host is not asked at all.
    f.context.manifest_address = "https://127.0.0.1:1/download/latest.json";
    answer = f.fetch();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "https://127.0.0.1:1/download/latest.json: the manifest's address "
                              "https://127.0.0.1:1/download/latest.json: 127.0.0.1 is an IP address, not our host");
}

// Checks how many redirects are followed and where they may lead. Nine are followed and the tenth
// is refused, although the message speaks of "more than 10 redirects". A target on another host or
// on plain http is refused whatever the count.
TEST(ManifestFetch, RedirectsByThePolicy) {
    // A chain of n redirects on the primary host that ends at the manifest.
    auto chain = [](Stand& s, int n) {
        // With n = 9, /hop/1 leads to /hop/2 and so on until /hop/9 leads to the manifest. Odd
        // hops send a relative target and even ones a full address, and every third hop answers
        // 308 instead of 302, so both forms and both codes are covered in one chain.
        for (int i = 1; i <= n; ++i) {
            std::string next = i == n ? kPath : fmt::format("/hop/{}", i + 1);
            s.primary.set(fmt::format("/hop/{}", i), devbackend::redirect_to(i % 2 ? next : Stand::on_primary(next),
                                                                            i % 3 ? 302 : 308));
        }
        s.primary.set(kPath, body(manifest_json("1.4.0")));
    };
    struct Row {
        std::string name;
        int hops;
        std::string target;  // a redirect target in place of the chain, when given
        std::optional<std::string> failure;
    };
    const Row rows[] = {
        {"nine redirects", 9, "", std::nullopt},
        {"ten redirects", 10, "", "the request to " + Stand::on_primary("/hop/1") + " failed: more than 10 redirects"},
        {"to another host", 0, fmt::format("https://{}/download/latest.json", devbackend::kOtherUpdateHost),
         fmt::format("the request to {} failed: redirect refused: the manifest's address https://{}/download/latest.json: "
                     "{} is not {} or {}",
                     Stand::on_primary("/hop/1"), devbackend::kOtherUpdateHost, devbackend::kOtherUpdateHost,
                     testing::primary_host(), testing::ru_host())},
        {"to http", 0, "http://" + testing::primary_host() + kPath,
         fmt::format("the request to {} failed: redirect refused: the manifest's address http://{}{}: http: is not https",
                     Stand::on_primary("/hop/1"), testing::primary_host(), kPath)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FetchFixture f;
        f.context.manifest_address = Stand::on_primary("/hop/1");
        // Zero hops means that the row gives a single redirect target in place of a chain.
        if (row.hops) {
            chain(f.stand, row.hops);
        } else {
            f.stand.primary.set("/hop/1", devbackend::redirect_to(row.target));
        }
        log::ScopedCapture capture;
        auto answer = f.fetch();
        if (!row.failure) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(f.stand.primary.requests(kPath), 1u);
            // One log line per redirect followed: nine hops, nine lines, and then a single request
            // for the manifest itself.
            EXPECT_EQ(capture->count("update: the manifest's redirect followed"), 9u);
            continue;
        }
        ASSERT_FALSE(answer);
        // The other way is asked too; it has no such address.
        EXPECT_TRUE(answer.error().starts_with(f.context.manifest_address + ": " + *row.failure + "; "))
            << answer.error();
        if (row.hops == 10) {
            auto refused = capture->find(log::Level::Debug, "update: the manifest's redirect refused, more than 10");
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].field_text("hop"), "10");
            // The refusal happens at the tenth hop, whose target is the manifest, so the
            // manifest's own path must not have been requested at all.
            EXPECT_EQ(f.stand.primary.requests(kPath), 0u);
        } else {
            // The refusal is logged once, for the primary way; the way asked afterwards does not
            // meet this redirect and adds no such line.
            EXPECT_EQ(capture->containing("update: redirect refused: the manifest's address").size(), 1u);
        }
    }
}

// The primary server presents a certificate for a foreign name, and the check must fall back to
// ru. The Stand is built by hand because FetchFixture creates its own without options.
TEST(ManifestFetch, ACertificateNotForTheHostFailsThatWay) {
    devbackend::UpdateServerOptions wrong;
    wrong.names = {"DNS:somewhere.example.test"};
    Stand stand(wrong);
    FetchContext context;
    context.manifest_address = testing::manifest_address();
    context.key_text = "a key";
    context.user_agent = "ua";
    context.settings = stand.settings;
    stand.primary.set(kPath, body(manifest_json("1.4.0")));
    stand.ru.set(kPath, body(manifest_json("1.4.0")));
    log::ScopedCapture capture;
    auto running = v("1.3.0");
    auto answer = rt::block_on(fetch_manifest(context, running));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(context.manifest_way->get(), Way::Ru);
    // The name is checked during the TLS handshake, before any HTTP request is sent, so the server
    // must have counted none.
    EXPECT_EQ(stand.primary.requests(), 0u);
    auto warn = capture->containing("update check: no manifest this way (the request to " + testing::manifest_address());
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].message.find(testing::primary_host()), std::string::npos) << warn[0].message;
}

// The system's proxy settings, as the proxy variables curl reads: used
// unless `no_proxy`, and then bypassed. Debian's tinyproxy is the proxy.
std::uint16_t free_port() {
    // The zeroed address leaves the port at 0, which makes bind() pick an unused one;
    // getsockname() then reads the number back. The socket is closed before returning so that the
    // proxy can bind the port itself, or so that nobody listens there when a dead proxy is wanted.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Tells whether something listens on the port by connecting and closing again without sending
// anything. On loopback a closed port refuses at once, so this can be called in a loop.
bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Replaces the proxy environment for one scope and puts the old one back at its end. The
// environment belongs to the whole process, so the object has to live around the fetch that is
// meant to see it.
class ProxyVariables {
public:
    explicit ProxyVariables(const std::string& proxy) {
        // All six names are cleared, not just the one set below: a NO_PROXY left over from the
        // machine could exempt the host, and an ALL_PROXY could supply a different proxy.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
            // The value is copied into a string before unsetenv(), since the pointer from getenv()
            // need not stay valid after it.
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
        ::setenv("https_proxy", proxy.c_str(), 1);
    }
    ~ProxyVariables() {
        ::unsetenv("https_proxy");
        // Restoring comes after the removal of https_proxy; the other way round, a value the
        // machine had for it would be lost. Names that were not set before stay unset.
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Runs a real proxy and looks for the request in its log, then points the variables at a port
// where nobody listens. The ru server answers 404 throughout, so a successful check can only have
// come by the primary way.
TEST(ManifestFetch, TheProxyVariablesAreUsedUnlessNoProxy) {
    if (std::system("command -v tinyproxy >/dev/null 2>&1") != 0) GTEST_SKIP() << "tinyproxy is not installed";
    FetchFixture f;
    f.stand.primary.set(kPath, body(manifest_json("1.4.0")));
    f.stand.ru.set(kPath, status_answer(404));
    const std::uint16_t port = free_port();
    const std::string log_file = (f.stand.dir.path() / "tinyproxy.log").string();
    {
        // The inner block closes the file, which writes it out, before the proxy is started and
        // reads it.
        std::ofstream conf(f.stand.dir.path() / "tinyproxy.conf");
        conf << fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{}\"\nLogLevel Info\nMaxClients 4\n"
                            "Allow 127.0.0.1\n",
                            port, log_file);
        if (::geteuid() == 0) conf << "User root\nGroup root\n";
    }
    testing::Child proxy({"tinyproxy", "-d", "-c", (f.stand.dir.path() / "tinyproxy.conf").string()});
    ASSERT_TRUE(proxy.started());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The process being started does not mean that it listens yet, so the test waits until a
    // connection succeeds. After 20 seconds it gives up instead of hanging.
    while (!accepts(port)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "tinyproxy does not listen";
        std::this_thread::yield();
    }
    // Reads the file anew at each call, because the proxy keeps adding to it while the test runs.
    auto proxy_log = [&] {
        std::ifstream in(log_file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    {
        ProxyVariables through(fmt::format("http://127.0.0.1:{}", port));
        auto answer = f.fetch();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_NE(proxy_log().find(fmt::format("CONNECT 127.0.0.1:{}", f.stand.primary.port())), std::string::npos)
            << proxy_log();
    }
    {
        // A proxy that is not there: used, the way fails; bypassed, it works.
        ProxyVariables dead(fmt::format("http://127.0.0.1:{}", free_port()));
        auto refused = f.fetch();
        ASSERT_FALSE(refused);
        // The variables still name the dead proxy at this point. The check that failed a moment
        // ago now succeeds, which shows that `no_proxy` overrides the environment and does not
        // merely leave a proxy unset.
        f.context.settings.no_proxy = true;
        auto bypassed = f.fetch();
        ASSERT_TRUE(bypassed) << bypassed.error();
    }
}

}  // namespace
}  // namespace halvern::app::updater::fetch
