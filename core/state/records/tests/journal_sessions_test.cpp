/*
 * Drives a journal through the life of a session: opened, counted second by second, closed by the
 * peer, the backend or the exit, and given the backend's reason if that comes in time. The calls
 * that change a session take their time as an argument, so minutes and waits pass without
 * sleeping. The captured log tells apart outcomes that leave the same entry. Most tests use the
 * journal from SetUp; those about lines in the file open a second one on file() and drain it
 * before reading.
 */
#include <gtest/gtest.h>

#include "core/state/records/journal/sessions.hpp"
#include "core/state/records/tests/journal_fixture.hpp"

namespace halvern::core::journal::testing {
namespace {

class JournalSessionsTest : public JournalTest {
protected:
    void SetUp() override {
        // Memory only: these tests look at what the journal holds and queues.
        journal_ = open_journal(std::nullopt, kT0, options());
    }

    // Looks among the finished entries, so an id that is still open gives null. The view is stored
    // in the fixture because the returned pointer points into it; the next call replaces the view,
    // and the old pointer is no longer valid.
    const Entry* finished(std::string_view id) {
        view_ = read_journal_view(*journal_);
        for (const auto& e : view_.finished) {
            if (e.id == id) return &e;
        }
        return nullptr;
    }

    void open(std::string_view id, std::int64_t at = kT0, bool game_only = false) {
        open_session_entry(*journal_, id, Person{"Anna", 7, "anna"}, game_only, at);
    }

    JournalHandle journal_;
    JournalView view_;
};

TEST_F(JournalSessionsTest, OpeningTwiceKeepsTheFirstEntry) {
    open("s", kT0);
    open("s", kT0 + 5);
    auto view = read_journal_view(*journal_);
    ASSERT_EQ(view.open.size(), 1u);
    EXPECT_EQ(view.open[0].at, kT0);
    EXPECT_EQ(view.open[0].seen, kT0);
    EXPECT_EQ(view.open[0].username, "anna");
    EXPECT_EQ(cap_->count("connection journal: the session's video came up again; its entry stays"), 1u);
}

TEST_F(JournalSessionsTest, TheWeakRule) {
    // The arguments are the seconds counted and the weak ones among them. Five times the weak
    // seconds has to reach the total: 20 gives 100 of 100, 19 gives 95. Too short a sample does
    // not count, so 9 of 9 is refused and 10 of 10 passes.
    EXPECT_TRUE(weak_rule(100, 20));
    EXPECT_FALSE(weak_rule(100, 19));
    EXPECT_FALSE(weak_rule(9, 9));
    EXPECT_TRUE(weak_rule(10, 10));
    // 900,000,000 times 5 is 4,500,000,000, over the 32-bit maximum. Wrapped round it would be
    // 205,032,704, far below the total, and the answer would turn to false.
    EXPECT_TRUE(weak_rule(4'294'967'295u, 900'000'000u));  // five times saturates
}

TEST_F(JournalSessionsTest, SecondsWriteTheEntryOnChangesAndOnceAMinute) {
    open("s");
    std::int64_t t = kT0;
    // t is advanced inside the call, so the 59th second arrives 59,000 ms after the opening, still
    // short of the minute. The next call makes it 60,000 and writes the entry.
    for (int i = 1; i <= 59; ++i) count_session_second(*journal_, "s", false, false, t += 1000);
    const char* seen = "connection journal: the running session's entry rewritten (seen)";
    EXPECT_EQ(cap_->count(seen), 0u);
    count_session_second(*journal_, "s", false, false, t += 1000);
    EXPECT_EQ(cap_->count(seen), 1u);  // 60000 ms unchanged since opening
    for (int i = 0; i < 14; ++i) count_session_second(*journal_, "s", true, false, t += 1000);
    // 74 seconds, 14 weak: not yet a fifth.
    const char* reached = "connection journal: the session's entry changed: the weak seconds reached a notable share";
    EXPECT_EQ(cap_->count(reached), 0u);
    count_session_second(*journal_, "s", true, false, t += 1000);
    auto changed = cap_->find("halvern_core::journal", reached);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].field_text("secs"), "75");
    EXPECT_EQ(changed[0].field_text("weak_secs"), "15");
    for (int i = 0; i < 3; ++i) count_session_second(*journal_, "s", true, false, t += 1000);
    EXPECT_EQ(read_journal_view(*journal_).open[0].weak, true);
    // The count stands at 18 weak of 78, and 5 times 18 is 90, so the share falls below a fifth at
    // second 91, the 13th of these 30. The other 17 log nothing more: a change is written when the
    // state flips, not for each second below the line.
    for (int i = 0; i < 30; ++i) count_session_second(*journal_, "s", false, false, t += 1000);
    EXPECT_EQ(cap_->count("connection journal: the session's entry changed: the weak seconds fell below a notable share"),
              1u);
    count_session_second(*journal_, "s", false, true, t += 1000);
    EXPECT_EQ(cap_->count("connection journal: the session's entry changed: «Только игра» turned on during the session"),
              1u);
    count_session_second(*journal_, "s", false, false, t += 1000);
    auto view = read_journal_view(*journal_);
    EXPECT_TRUE(view.open[0].game_only);  // never back to false
    // The last write was one second earlier, when game_only turned on. The final second changed
    // nothing and the minute was not up, so seen was left alone.
    EXPECT_EQ(view.open[0].seen, t - 1000);
    count_session_second(*journal_, "nobody", false, false, t);
    EXPECT_EQ(cap_->count("connection journal: a second of a session whose entry is not open"), 1u);
}

TEST_F(JournalSessionsTest, ThePlatformIsKeptCleanOrLeftOut) {
    // The return value says whether the matter is settled. False means there is no open entry yet;
    // a platform that is refused gives true, just like one that is kept.
    EXPECT_FALSE(note_session_platform(*journal_, "s", "ios", kT0));  // not open yet: asked again
    open("s");
    EXPECT_TRUE(note_session_platform(*journal_, "s", std::string(33, 'a'), kT0));
    EXPECT_TRUE(note_session_platform(*journal_, "s", "t.desktop", kT0));
    EXPECT_TRUE(note_session_platform(*journal_, "s", "t desktop", kT0));
    EXPECT_EQ(cap_->count("connection journal: the viewer's platform is not one a journal keeps (too long or odd "
                          "characters); left out"),
              3u);
    // The name is trimmed and put in lower case before it is kept. That makes the plain spelling
    // passed next the same value, so it logs nothing and leaves seen at kT0 + 9.
    EXPECT_TRUE(note_session_platform(*journal_, "s", "  TDesktop\t", kT0 + 9));
    auto noted = cap_->find("halvern_core::journal", "connection journal: the viewer's client noted");
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].field_text("platform"), "tdesktop");
    EXPECT_EQ(noted[0].field_text("device"), "desktop");
    EXPECT_TRUE(note_session_platform(*journal_, "s", "tdesktop", kT0 + 10));
    EXPECT_EQ(cap_->count("connection journal: the viewer's client noted"), 1u);
    auto view = read_journal_view(*journal_);
    EXPECT_EQ(view.open[0].platform, "tdesktop");
    EXPECT_EQ(view.open[0].seen, kT0 + 9);
}

TEST_F(JournalSessionsTest, TheBackendsReasonReplacesThePeersWithinTheWait) {
    open("s");
    close_by_peer_end(*journal_, "s", "viewer_left", kT0 + 10'000);
    EXPECT_EQ(cap_->count("connection journal: closed by the peer's own end, as viewer_left for now; the backend's "
                          "reason takes its place if it comes within the wait"),
              1u);
    // The wait is 2000 ms from the peer's end: 500 have passed, so 1500 are left. This call does
    // not use the wait up, and its owner_ended is not kept.
    end_session_entry(*journal_, "s", "owner_ended", kT0 + 10'500);
    auto waiting = cap_->find("halvern_core::journal",
                              "connection journal: an end for an entry its peer's end closed already, waiting for "
                              "the backend's reason: nothing written");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].field_text("wait_left_ms"), "1500");
    // Comes 1500 ms after the peer's end, still within the wait. The reason changes, but the end
    // stays at the time the peer's end gave.
    apply_backend_reason(*journal_, "s", "key_revoked", kT0 + 11'500);
    const Entry* e = finished("s");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, "key_revoked");
    EXPECT_EQ(e->end, kT0 + 10'000);
    auto replaced = cap_->find("halvern_core::journal",
                               "connection journal: the backend's reason for the end takes the place of the one the "
                               "peer's end gave");
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].field_text("ending_from"), "-");
    EXPECT_EQ(replaced[0].field_text("ending_to"), "revoked");
    EXPECT_EQ(replaced[0].field_text("after_ms"), "1500");
    EXPECT_TRUE(journal_->lock().state().waits.empty());
}

TEST_F(JournalSessionsTest, TheBackendsReasonAfterTheWaitIsIgnored) {
    open("s");
    close_by_peer_end(*journal_, "s", "viewer_left", kT0 + 10'000);
    // 2500 ms after the peer's end, so 500 past the wait of 2000.
    apply_backend_reason(*journal_, "s", "key_revoked", kT0 + 12'500);
    EXPECT_EQ(finished("s")->reason, "viewer_left");
    auto late = cap_->find("halvern_core::journal",
                           "connection journal: the backend's reason came after the wait; the entry keeps the one its "
                           "peer's end gave it");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].field_text("late_ms"), "500");
}

TEST_F(JournalSessionsTest, AWaitLetGoByAnotherEndLeavesNothingToReplace) {
    open("s");
    open("t");
    close_by_peer_end(*journal_, "s", "viewer_left", kT0 + 10'000);
    // 2100 ms after s was closed, so closing t also clears the expired wait of s. The reason that
    // comes next finds neither a wait nor an open entry, and is logged as an end for no open entry
    // instead of a late one.
    close_by_peer_end(*journal_, "t", "peer_closed", kT0 + 12'100);  // lets the wait of s go
    EXPECT_EQ(cap_->count("connection journal: no reason from the backend within the wait; the entry keeps the one "
                          "its peer's end gave it"),
              1u);
    apply_backend_reason(*journal_, "s", "key_revoked", kT0 + 12'500);
    EXPECT_EQ(finished("s")->reason, "viewer_left");
    EXPECT_EQ(cap_->count("connection journal: an end for no open entry (no video came up, or it was closed already): "
                          "nothing written"),
              1u);
}

TEST_F(JournalSessionsTest, ABackendEndWithoutAReasonOfItsOwnKeepsThePeers) {
    // An end with no reason is treated as server_ended. Neither that nor unknown_session may
    // replace the peer's reason, so viewer_left stays although just 100 ms of the wait have
    // passed.
    for (std::optional<std::string_view> reason : {std::optional<std::string_view>{}, std::optional<std::string_view>{"unknown_session"}}) {
        open("s");
        close_by_peer_end(*journal_, "s", "viewer_left", kT0);
        apply_backend_reason(*journal_, "s", reason, kT0 + 100);
        EXPECT_EQ(finished("s")->reason, "viewer_left");
    }
    auto kept = cap_->find("halvern_core::journal",
                           "connection journal: the backend's end names no reason of its own; the entry keeps the one "
                           "its peer's end gave it");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].field_text("reason"), "server_ended");
    EXPECT_EQ(kept[1].field_text("reason"), "unknown_session");
}

TEST_F(JournalSessionsTest, TheBackendsEndClosesAnOpenEntryDirectly) {
    open("s");
    // With the entry still open there is no peer's reason to keep, so the missing reason is now
    // written, as server_ended.
    apply_backend_reason(*journal_, "s", std::nullopt, kT0 + 3000);
    const Entry* e = finished("s");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->reason, "server_ended");
    auto closed = cap_->find("halvern_core::journal", "connection journal: a session's entry closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field_text("ending"), "-");
    EXPECT_EQ(closed[0].field_text("duration_s"), "3");
}

TEST_F(JournalSessionsTest, AnUnknownReasonIsKeptAndWarned) {
    open("s", kT0 + 100);
    // An end before the start is raised to it: kT0 becomes kT0 + 100, which gives a length of
    // zero. The unknown reason is stored as it came.
    end_session_entry(*journal_, "s", "eaten_by_a_grue", kT0);  // an end before its start
    const Entry* e = finished("s");
    EXPECT_EQ(e->reason, "eaten_by_a_grue");
    EXPECT_EQ(e->end, kT0 + 100);
    EXPECT_FALSE(e->seen);
    EXPECT_EQ(cap_->count("connection journal: an end reason this build does not know; the entry shows no label for "
                          "it"),
              1u);
}

TEST_F(JournalSessionsTest, ClosingAtExit) {
    open("s");
    open("t");
    close_by_peer_end(*journal_, "t", "viewer_left", kT0 + 10);
    // Each call counts as one second whatever time it passes: these 20 span 19 ms and still make
    // 20 weak seconds. The duration logged at exit comes from the times instead, 20,000 ms after
    // the opening.
    for (int i = 0; i < 20; ++i) count_session_second(*journal_, "s", true, false, kT0 + i);
    // s is the one session still open here. t is finished and merely waiting for the backend, so
    // it is named in the log and not closed again.
    close_journal_at_exit(*journal_, kT0 + 20'000);
    auto waits = cap_->find("halvern_core::journal",
                            "connection journal: entries closed by their peer's end were still open to the backend's "
                            "reason at exit; they keep the one they have (written already)");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].field_text("sessions"), "t");
    const Entry* s = finished("s");
    EXPECT_EQ(s->reason, "app_closed");
    EXPECT_TRUE(s->weak);
    auto closed = cap_->find("halvern_core::journal", "connection journal: a session going on at exit closed as app_closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field_text("duration_s"), "20");
    close_journal_at_exit(*journal_, kT0 + 30'000);
    EXPECT_EQ(cap_->count("connection journal: no session going on at exit"), 1u);
}

TEST_F(JournalSessionsTest, TrustedEventsMustMatchTheirKind) {
    Person p{"Anna", 7, std::nullopt};
    TrustedDevice d{"phone", "ios", "pair"};
    // The first two kinds are refused with a person but no device. Granted is refused although it
    // has both, because of its kind: KeyRestored passes below with the same two arguments.
    write_trusted_event(*journal_, EntryKind::TrustedOn, p, std::nullopt, kT0);
    write_trusted_event(*journal_, EntryKind::DeviceAdded, p, std::nullopt, kT0);
    write_trusted_event(*journal_, EntryKind::Granted, p, d, kT0);
    EXPECT_EQ(cap_->count("connection journal: not a trusted devices' event as passed; not written"), 3u);
    write_trusted_event(*journal_, EntryKind::DeclinedNoKey, p, std::nullopt, kT0);
    write_trusted_event(*journal_, EntryKind::TrustedOff, std::nullopt, std::nullopt, kT0);
    write_trusted_event(*journal_, EntryKind::KeyRestored, p, d, kT0);
    auto view = read_journal_view(*journal_);
    ASSERT_EQ(view.finished.size(), 3u);
    // TrustedOff came without a person, which is stored as user 0 and an empty name.
    EXPECT_EQ(view.finished[1].user, 0);
    EXPECT_EQ(view.finished[1].name, "");
    EXPECT_EQ(view.finished[2].trusted_device, d);
    auto written = cap_->find("halvern_core::journal", "connection journal: an event written");
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[2].field_text("device"), R"(Some(TrustedDevice { kind: "phone", platform: "ios", source: "pair" }))");
}

TEST_F(JournalSessionsTest, ABatchIsOneWriteAndRefusesSessions) {
    auto file_journal = open_journal(file(), kT0, options());
    write_journal_batch(*file_journal,
                        {{EntryKind::Granted, {"A", 1, {}}}, {EntryKind::Session, {"B", 2, {}}},
                         {EntryKind::Revoked, {"C", 3, {}}}},
                        kT0);
    // The session is left out without stopping the batch: 3 passed, 2 kept, and both reach the
    // file in one append.
    EXPECT_EQ(cap_->count("connection journal: a session passed as an event in a batch; not written"), 1u);
    auto batch = cap_->find("halvern_core::journal", "connection journal: events kept and queued together (one file write)");
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].field_text("entries"), "2");
    EXPECT_EQ(batch[0].field_text("passed"), "3");
    drain_journal(*file_journal);
    EXPECT_EQ(cap_->count("connection journal: lines appended"), 1u);
    EXPECT_EQ(file_lines().size(), 2u);
    write_journal_batch(*file_journal, {{EntryKind::Session, {"B", 2, {}}}}, kT0);
    EXPECT_EQ(cap_->count("connection journal: a batch of events with nothing to write"), 1u);
}

TEST_F(JournalSessionsTest, ASupersedingLineOfTheBackendsReasonWinsAtTheNextStart) {
    auto file_journal = open_journal(file(), kT0, options());
    open_session_entry(*file_journal, "s", Person{"Anna", 7, {}}, false, kT0);
    close_by_peer_end(*file_journal, "s", "viewer_left", kT0 + 1000);
    // 1500 ms after the peer's end, inside the wait, so this adds a third line with the same id
    // and leaves the earlier two in the file. At the next start the last line of the id wins.
    apply_backend_reason(*file_journal, "s", "key_revoked", kT0 + 2500);
    drain_journal(*file_journal);
    EXPECT_EQ(file_lines().size(), 3u);  // opened, closed, reason replaced
    auto reopened = open_journal(file(), kT0 + 5000, options());
    auto view = read_journal_view(*reopened);
    ASSERT_EQ(view.finished.size(), 1u);
    EXPECT_EQ(view.finished[0].reason, "key_revoked");
}

}  // namespace
}  // namespace halvern::core::journal::testing
