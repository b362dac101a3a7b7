/*
 * Checks the decisions made before a report is sent: where it goes, what remains of the owner's
 * comment, how large it may be, which sessions it names and how automatic reports are counted.
 * Most tests are tables of input and expected result run through one function. The session tracker
 * is the exception: it runs on a manual runtime, where events are queued first and handled only
 * when the test lets the runtime run.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/src/diagnostics/addresses.hpp"
#include "app/src/diagnostics/owner_request.hpp"
#include "app/src/diagnostics/session_tracker.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/runtime/task.hpp"

namespace halvern::app::diagnostics {
namespace {

TEST(ReportUploadUrl, AddressesAndTheirRefusals) {
    // The successful rows' results are Node's URL after the same changes.
    struct Row {
        std::string_view in, out;
    };
    // Accepted addresses keep only host and port: ws becomes http, wss becomes https, and path,
    // query, fragment and credentials are dropped, as is a scheme's default port. Plain http is
    // refused even for a private address, for "localhost." with its final dot and for the
    // IPv4-mapped loopback. "localhost:8080" parses with localhost as its scheme, hence the
    // complaint about a missing host. Refusals quote the input untrimmed.
    const Row rows[] = {
        {"ws://127.0.0.1:8080/ws/agent", "http://127.0.0.1:8080/api/diagnostics/agent"},
        {"wss://[::1]:443/ws/agent", "https://[::1]/api/diagnostics/agent"},
        {"HTTP://LOCALHOST:3000", "http://localhost:3000/api/diagnostics/agent"},
        {" wss://u:p@Host.Example:8443/x?q#f\t", "https://host.example:8443/api/diagnostics/agent"},
        {"ws://127.1/x", "http://127.0.0.1/api/diagnostics/agent"},
        {"ws://[::1]:80/", "http://[::1]/api/diagnostics/agent"},
        {"ws://10.0.0.5/ws/agent",
         "ws://10.0.0.5/ws/agent is not encrypted and not on this machine; logs are sent over https only"},
        {"http://localhost./", "http://localhost./ is not encrypted and not on this machine; logs are sent over https only"},
        {"ws://[::ffff:127.0.0.1]/",
         "ws://[::ffff:127.0.0.1]/ is not encrypted and not on this machine; logs are sent over https only"},
        {"ftp://127.0.0.1/", "ftp://127.0.0.1/: scheme ftp is not a server's"},
        {"localhost:8080", "localhost:8080 has no host"},
        {" nothing ", " nothing : relative URL without a base"},
    };
    for (const auto& row : rows) {
        auto url = report_upload_url(row.in);
        EXPECT_EQ(url ? url->href() : url.error(), row.out) << row.in;
    }
}

TEST(OwnerRequest, CommentsCleaned) {
    struct Row {
        std::string in;
        std::optional<std::string> out;
    };
    // Control characters go, except tab, newline and carriage return, and outer white space is
    // trimmed, Unicode spaces included. If nothing is left, the result is empty rather than an
    // empty string. In the 499-character row the cut at 500 leaves one trailing space, which must
    // then be trimmed too, so trimming has to follow the cut.
    const Row rows[] = {
        {"  hello\x07 world  ", "hello world"},
        {"a\tb\nc\rd", "a\tb\nc\rd"},
        {" \x01\x02 \u00a0", std::nullopt},
        {"", std::nullopt},
        {std::string(499, 'x') + "  " + std::string(100, 'y'), std::string(499, 'x')},
        {"\u00a0картинка\u0085застыла\u3000", "картинказастыла"},  // U+0085 is a control too
    };
    for (const auto& row : rows) EXPECT_EQ(clean_comment(row.in), row.out) << row.in;
    EXPECT_EQ(char_count(*clean_comment(std::string(600, 'z'))), 500u);
    // Lengths count characters, not bytes: each of these letters takes two bytes in UTF-8, so a
    // cut by bytes would keep only the first.
    EXPECT_EQ(first_chars("ёжик", 2), "ёж");
}

TEST(OwnerRequest, TheCapFromTheBindings) {
    struct Row {
        bool heard;
        std::uint64_t bound_now;
        std::optional<std::uint64_t> last_list;
        std::uint64_t cap;
        std::string_view why;
    };
    // Once the bindings were heard in this run, only bound_now decides, even against a last list
    // of 2. Before that only the last list decides, so the fourth row ignores its bound_now of 3.
    // With neither known, the small cap applies.
    const Row rows[] = {
        {true, 2, std::nullopt, FULL_CAP, "bound"},
        {true, 0, 2, SMALL_CAP, "bound_to_nobody"},
        {false, 0, 2, FULL_CAP, "bound_last_run"},
        {false, 3, 0, SMALL_CAP, "bound_to_nobody_last_run"},
        {false, 0, std::nullopt, SMALL_CAP, "bindings_unknown"},
    };
    for (const auto& row : rows) {
        auto got = choose_cap(row.heard, row.bound_now, row.last_list);
        EXPECT_EQ(got.cap, row.cap);
        EXPECT_EQ(got.why, row.why);
    }
}

// Pads n with zeros to the twelve digits of the last group, so that small numbers give well-formed
// and distinct ids.
std::string uuid(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

TEST(SessionIds, TheAskedTheLiveThenTheRecentNewestFirst) {
    const std::string upper = "6F1C2A4E-3B5D-4C7E-9F10-2A3B4C5D6E7F";
    const std::string lower = "6f1c2a4e-3b5d-4c7e-9f10-2a3b4c5d6e7f";
    struct Row {
        std::optional<std::string> asked;
        std::vector<std::string> live, recent, out;
    };
    // The recent list is given oldest first and is read from its end. Three live ids leave room
    // for five recent ones, 17 down to 13, under a limit of eight. Repeats are dropped, as is the
    // malformed "abc", while the nil id passes. Ids that differ only in letter case count as
    // different.
    const Row rows[] = {
        {std::nullopt, {}, {}, {}},
        {uuid(1), {uuid(1), uuid(2)}, {uuid(2), uuid(1)}, {uuid(1), uuid(2)}},
        {std::nullopt,
         {uuid(1), uuid(2), uuid(3)},
         {uuid(10), uuid(11), uuid(12), uuid(13), uuid(14), uuid(15), uuid(16), uuid(17)},
         {uuid(1), uuid(2), uuid(3), uuid(17), uuid(16), uuid(15), uuid(14), uuid(13)}},
        {std::string("abc"), {"00000000-0000-0000-0000-000000000000"}, {upper, lower},
         {"00000000-0000-0000-0000-000000000000", lower, upper}},
    };
    for (const auto& row : rows) EXPECT_EQ(session_ids_for_report(row.asked, row.live, row.recent), row.out);
}

TEST(SessionTracker, FollowsTheAgentsEventsOnTheRuntime) {
    using Event = core::agent::OrchestratorEvent;
    base::rt::ManualRuntime runtime;
    // Room for 64 events is more than the eleven sent before the runtime first runs, so none is
    // lost to overflow.
    base::rt::Broadcast<Event> events(64);
    auto list = std::make_shared<SessionList>();
    log::ScopedCapture capture;
    // The subscription is made before the first send, so the tracker sees the events from the
    // start.
    spawn_session_tracker(runtime.executor(), events.subscribe(), list);
    for (int i = 1; i <= 9; ++i) events.send(Event{Event::SessionStarted{uuid(i), 7}});
    events.send(Event{Event::SessionEnded{uuid(3), "peer_error"}});
    events.send(Event{Event::SignalingDisconnected{}});
    runtime.run_until_idle();
    {
        std::lock_guard lock(list->mutex);
        // Nine starts push out the oldest id, 1, leaving eight. The end of session 3 then moves it
        // to the newest place instead of removing it, and the disconnect changes nothing.
        EXPECT_EQ(list->ids, (std::vector<std::string>{uuid(2), uuid(4), uuid(5), uuid(6), uuid(7), uuid(8), uuid(9),
                                                        uuid(3)}));
    }
    // Closing the channel is what ends the tracker; it must say so exactly once.
    events.close();
    runtime.run_until_idle();
    EXPECT_EQ(capture->count("diagnostics: the agent's events ended; sessions are no longer tracked"), 1u);
}

TEST(LimiterHelpers, CountsMarksAndFailureReasons) {
    LimiterRecord record;
    EXPECT_EQ(count_by_kind(record, upload::AutoTrigger::Stall), 1u);
    // A counter already at its maximum must stay there and not wrap round to 0.
    record.skipped["crash"] = UINT32_MAX;
    EXPECT_EQ(count_by_kind(record, upload::AutoTrigger::Crash), UINT32_MAX);
    push_sent_mark(record, upload::AutoTrigger::Offline, 42);
    EXPECT_EQ(record.sent, (std::vector<Mark>{{"offline", 42}}));
    EXPECT_TRUE(reason_is_kind("ice_restart_failed"));
    // Only the plain lower-case form passes: a capital, a trailing space or an empty text is
    // enough to be refused.
    for (auto no : {"Peer_error", "peer_error ", ""}) EXPECT_FALSE(reason_is_kind(no)) << no;
}

}  // namespace
}  // namespace halvern::app::diagnostics
