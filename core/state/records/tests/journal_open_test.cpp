/*
 * Exercises how a journal starts from a file and how it keeps that file afterwards. Most tests
 * write a prepared file, open the journal at kT0 and compare the view, the captured log records
 * and the file on disk. The log carries counts the view cannot show, so its exact texts are part
 * of what is tested. Changes to the file go through the writer, so a test drains the journal
 * before it reads back what was written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/state/records/journal/sessions.hpp"
#include "core/state/records/tests/journal_fixture.hpp"
#include "platform/instance_gate.hpp"
#include "platform/testing/forwarding_files.hpp"
#include "platform/testing/plants.hpp"

namespace halvern::core::journal::testing {
namespace {

using base::to_ms;

// Gives one journal line with its newline included, which is why the tests can join results with a
// plain +. The result of entry_line is dereferenced directly, so the entry has to be one that can
// be written.
std::string line_of(const Entry& e) { return *entry_line(e); }

// The records live in a static vector that every call overwrites, so the pointer is good only
// until the next call. When a test opens several journals it gives the latest record; when none
// was logged it gives null.
const log::Record* opened_line(log::CaptureSink& sink) {
    static std::vector<log::Record> found;
    found = sink.find("halvern_core::journal", "connection journal opened (written whatever the log level)");
    return found.empty() ? nullptr : &found.back();
}

class OpenJournalTest : public JournalTest {};

TEST_F(OpenJournalTest, AThousandEntriesWithSupersededLinesAreCompacted) {
    // 1000 entries, every third written three times (a running session's
    // versions), and some junk between them.
    std::string text;
    // Counts the non-blank lines: 1000 last versions, 2 earlier ones for each of the 334 multiples
    // of 3 from 0 to 999, and 10 junk lines, 1678 in all. Less 10 unreadable and 668 superseded,
    // that leaves the 1000 entries.
    std::size_t lines = 0;
    for (int i = 0; i < 1000; ++i) {
        Entry e = event("id-" + std::to_string(i), kT0 - 1000 + i);
        if (i % 3 == 0) {
            e.kind = EntryKind::Session;
            // Copied before the end is set, so the first two lines show a session still running
            // and the third a finished one. The last line of an id wins, so no session is left to
            // close at the start and closed_at_start stays 0.
            Entry running = e;
            running.seen = e.at + 1;
            text += line_of(running);
            text += line_of(running);
            lines += 2;
            e.end = e.at + 5;
            e.reason = "viewer_left";
        }
        text += line_of(e);
        ++lines;
        if (i % 100 == 0) {
            text += "not json\n\n   \n";
            ++lines;
        }
    }
    write_file(text);

    auto journal = open_journal(file(), kT0, options());
    const log::Record* opened = opened_line(cap_.sink());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->field_text("entries"), "1000");
    EXPECT_EQ(opened->field_text("lines"), std::to_string(lines));
    EXPECT_EQ(opened->field_text("unreadable"), "10");
    EXPECT_EQ(opened->field_text("superseded"), std::to_string(2 * 334));
    EXPECT_EQ(opened->field_text("closed_at_start"), "0");
    EXPECT_EQ(opened->field_text("rewritten"), "true");
    EXPECT_EQ(opened->field_text("file"), file().string());
    EXPECT_EQ(opened->field_text("keep_days"), "90");
    EXPECT_EQ(opened->field_text("keep_entries"), "1000");

    drain_journal(*journal);
    auto now_lines = file_lines();
    ASSERT_EQ(now_lines.size(), 1000u);
    for (std::size_t i = 0; i < now_lines.size(); ++i) {
        auto e = read_entry_line(now_lines[i]);
        ASSERT_TRUE(e);
        // The times rise by 1 ms with i, so sorting by time leaves id-i at index i. For a session,
        // the reason proves that its third line is the one that survived.
        EXPECT_EQ(e->id, "id-" + std::to_string(i));
        if (i % 3 == 0) {
            EXPECT_EQ(e->reason, "viewer_left");
        }
    }
    EXPECT_EQ(journal->lock().state().lines, 1000u);
}

TEST_F(OpenJournalTest, ALaterLineOfTheSameIdReplacesTheEntryInItsPlace) {
    // Two ids on three lines make one superseded line, and at the start that single one is enough
    // to ask for a rewrite. The allowance of 300 extra lines tested further down belongs to
    // prune_journal, on a journal already open.
    Entry a = event("a", kT0 - 10), b = event("b", kT0 - 5), a2 = event("a", kT0 - 1);
    a2.name = "Later";
    write_file(line_of(a) + line_of(b) + line_of(a2));
    auto journal = open_journal(file(), kT0, options());
    auto view = read_journal_view(*journal);
    ASSERT_EQ(view.finished.size(), 2u);
    // Sorted by `at` after the merge: b (at -5) comes before a (at -1).
    EXPECT_EQ(view.finished[0].id, "b");
    EXPECT_EQ(view.finished[1].name, "Later");
    EXPECT_EQ(opened_line(cap_.sink())->field_text("superseded"), "1");
    EXPECT_EQ(cap_->count("connection journal: the file is to be rewritten"), 1u);
}

TEST_F(OpenJournalTest, EqualTimesKeepTheirFileOrder) {
    // x and y share a time and w is 1 ms older, so the sort has to move w to the front without
    // swapping the other two. A sort that is not stable could give w, y, x.
    write_file(line_of(event("x", kT0)) + line_of(event("y", kT0)) + line_of(event("w", kT0 - 1)));
    auto journal = open_journal(file(), kT0, options());
    auto view = read_journal_view(*journal);
    ASSERT_EQ(view.finished.size(), 3u);
    EXPECT_EQ(view.finished[0].id, "w");
    EXPECT_EQ(view.finished[1].id, "x");
    EXPECT_EQ(view.finished[2].id, "y");
}

TEST_F(OpenJournalTest, BlankLinesAreNotCountedAndNothingIsRewritten) {
    // Four whitespace-only lines surround one entry, one of them just a carriage return. Being
    // left out of the count, they give no reason to rewrite the file either.
    write_file("\n   \n" + line_of(event("a", kT0)) + "\r\n\t\n");
    auto journal = open_journal(file(), kT0, options());
    const log::Record* opened = opened_line(cap_.sink());
    EXPECT_EQ(opened->field_text("lines"), "1");
    EXPECT_EQ(opened->field_text("unreadable"), "0");
    EXPECT_EQ(opened->field_text("rewritten"), "false");
    EXPECT_TRUE(cap_->find("halvern_core::journal", "connection journal: a line not read ({}); dropped").empty());
}

TEST_F(OpenJournalTest, AnUnreadableLineIsLoggedWithItsNumberAndDropped) {
    write_file(line_of(event("a", kT0)) + "\n{\"id\":1}\n");
    auto journal = open_journal(file(), kT0, options());
    auto dropped = cap_->containing("connection journal: a line not read (");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field_text("line"), "2");
    EXPECT_EQ(dropped[0].field_text("bytes"), "8");
    EXPECT_EQ(dropped[0].level, log::Level::Debug);
}

TEST_F(OpenJournalTest, InvalidUtf8IsReadAsReplacementCharacters) {
    Entry a = event("a", kT0);
    a.name = "AB";
    std::string line = line_of(a);
    // The byte 0xff cannot occur in valid UTF-8. It goes into the finished line, between A and B,
    // so that the reader is what meets it. One bad byte becomes one U+FFFD, and the entry is kept
    // instead of being dropped as unreadable.
    line.insert(line.find("AB") + 1, "\xff");
    write_file(line);
    auto journal = open_journal(file(), kT0, options());
    auto view = read_journal_view(*journal);
    ASSERT_EQ(view.finished.size(), 1u);
    EXPECT_EQ(view.finished[0].name, "A\uFFFD" "B");
}

TEST_F(OpenJournalTest, SessionsLeftOpenCloseAsAppClosedWhenLastWritten) {
    Entry seen_later = event("s1", kT0 - 100, EntryKind::Session);
    // The end is the later of the start and the last time seen. s1 was seen at -40, after its
    // start at -100, and ends at -40; s2 has -200, before its start, and ends at -100; s3 has no
    // seen time and ends at its start too.
    seen_later.seen = kT0 - 40;
    Entry seen_earlier = event("s2", kT0 - 100, EntryKind::Session);
    seen_earlier.seen = kT0 - 200;
    Entry never_seen = event("s3", kT0 - 100, EntryKind::Session);
    write_file(line_of(seen_later) + line_of(seen_earlier) + line_of(never_seen));
    auto journal = open_journal(file(), kT0, options());
    auto view = read_journal_view(*journal);
    ASSERT_EQ(view.finished.size(), 3u);
    EXPECT_TRUE(view.open.empty());
    EXPECT_EQ(view.finished[0].end, kT0 - 40);
    EXPECT_EQ(view.finished[1].end, kT0 - 100);
    EXPECT_EQ(view.finished[2].end, kT0 - 100);
    for (const auto& e : view.finished) {
        EXPECT_EQ(e.reason, "app_closed");
        EXPECT_FALSE(e.seen);
    }
    EXPECT_EQ(opened_line(cap_.sink())->field_text("closed_at_start"), "3");
    EXPECT_EQ(cap_->count("connection journal: a session left open by the last process closed as app_closed, ending "
                          "when it was last written"),
              3u);
}

// A launch that may be handed to a running instance rewrites nothing of
// the file that instance appends to. Once it is the instance, it reads the
// file again, with what the other added meanwhile, and rewrites it then.
TEST_F(OpenJournalTest, ALaunchThatMayBeHandedOverRewritesOnlyOnceItIsTheInstance) {
    Entry open_session = event("s1", kT0 - 100, EntryKind::Session);
    open_session.seen = kT0 - 40;
    const std::string found = line_of(event("e1", kT0 - 300)) + line_of(open_session);
    write_file(found);
    auto whole_file = [&] {
        std::ifstream in(file(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The hold has to be in place before the open, because the open is what decides on the
    // rewrite. The field "rewritten" then reports that decision, not a finished write.
    platform::hold_writes_until_instance();
    auto journal = open_journal(file(), kT0, options());
    EXPECT_EQ(opened_line(cap_.sink())->field_text("rewritten"), "true");
    EXPECT_EQ(cap_->count("connection journal: its rewrite waits until this launch is the instance (a running one "
                          "may own the file)"),
              1u);
    drain_journal(*journal);
    EXPECT_EQ(whole_file(), found) << "the file was changed before this launch was the instance";

    // The running one appends its entry, then hands over.
    const std::string added = line_of(event("e2", kT0 - 10));
    // e2 reaches the file behind the open journal's back, so memory knows nothing of it. Finding
    // it in the final file shows that the file was read again after claim_instance; a rewrite from
    // the entries held since the open would have lost it.
    write_file(found + added);
    ASSERT_TRUE(platform::claim_instance());
    drain_journal(*journal);
    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), 3u) << whole_file();
    std::vector<std::string> ids;
    for (const auto& l : lines) ids.push_back(read_entry_line(l)->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"e1", "s1", "e2"}));
    EXPECT_EQ(read_entry_line(lines[1])->reason, "app_closed");
}

TEST_F(OpenJournalTest, RetentionAtStart) {
    // These two are 1 ms apart, on either side of the limit: an entry expires when its age is
    // greater than kKeep, not when it equals it.
    std::string text = line_of(event("too-old", kT0 - kKeep.count() - 1)) + line_of(event("exactly-90-days", kT0 - kKeep.count()));
    for (int i = 0; i < 1001; ++i) text += line_of(event("n" + std::to_string(i), kT0 - 1001 + i));
    write_file(text);
    auto journal = open_journal(file(), kT0, options());
    const log::Record* opened = opened_line(cap_.sink());
    EXPECT_EQ(opened->field_text("expired"), "1");
    // 1002 left after the expired one: the two oldest go, which are the one
    // exactly 90 days old and the first of the 1001.
    EXPECT_EQ(opened->field_text("over_limit"), "2");
    auto view = read_journal_view(*journal);
    ASSERT_EQ(view.finished.size(), 1000u);
    EXPECT_EQ(view.finished.front().id, "n1");
    // At start the retention rule says nothing of its own.
    EXPECT_EQ(cap_->count("connection journal: old entries dropped (kept 90 days, at most 1000)"), 0u);
}

TEST_F(OpenJournalTest, AnEntryExactlyNinetyDaysOldStays) {
    write_file(line_of(event("edge", kT0 - kKeep.count())));
    auto journal = open_journal(file(), kT0, options());
    EXPECT_EQ(read_journal_view(*journal).finished.size(), 1u);
    EXPECT_EQ(opened_line(cap_.sink())->field_text("rewritten"), "false");
}

TEST_F(OpenJournalTest, RewriteDecisionAtThreeHundredLinesOverTheEntries) {
    auto journal = open_journal(file(), kT0, options());
    {
        // prune_journal works on a lock already held, so the state can be set and judged in one
        // go. The block ends before the lock is taken again below.
        auto held = journal->lock();
        held.state().entries.push_back(event("a", kT0));
        // 301 lines for 1 entry is exactly 300 over and is left alone; 302 is 301 over and asks
        // for the rewrite.
        held.state().lines = 1 + 300;
        prune_journal(held, kT0);
        EXPECT_EQ(cap_->count("connection journal: the file is to be rewritten"), 0u);
        held.state().lines = 1 + 301;
        prune_journal(held, kT0);
    }
    auto asked = cap_->find("halvern_core::journal", "connection journal: the file is to be rewritten");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].field_text("why"), "superseded lines piled up");
    EXPECT_EQ(asked[0].field_text("lines_before"), "302");
    EXPECT_EQ(asked[0].field_text("entries"), "1");
    // Checked without a drain: the count drops from 302 to 1 when the rewrite is asked for, not
    // when the file has been replaced.
    EXPECT_EQ(journal->lock().state().lines, 1u);  // the rewrite's entries
}

// A file the disk cannot read now (it answers an error) may read later: it
// is left as it is until the first entry.
TEST_F(OpenJournalTest, AMissingFileIsNormalAndAnUnreadableOneIsLeftAlone) {
    {
        auto journal = open_journal(file(), kT0, options());
        EXPECT_EQ(cap_->count("connection journal: no file yet; it starts with the first entry"), 1u);
        EXPECT_EQ(opened_line(cap_.sink())->field_text("entries"), "0");
    }
    write_file("{}\n");
    // EIO stands for a file that exists but cannot be read at the moment. It has to be kept apart
    // from a missing file: a rewrite from the empty result would destroy lines that may be
    // readable later.
    class FailingDisk final : public platform::ForwardingFiles {
    public:
        platform::FileResult<std::string> read(const std::filesystem::path&) override {
            return std::unexpected(platform::file_error_from_errno(EIO));
        }
    } disk;
    // The options hold a plain pointer to disk, so disk is declared before the journal and
    // outlives it.
    JournalOptions failing = options();
    failing.files = &disk;
    auto journal = open_journal(file(), kT0, failing);
    auto warned = cap_->containing("connection journal: the file not read (read ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_TRUE(warned[0].message.ends_with(
        "); starting empty, the file is left as it is until the first entry"));
    EXPECT_EQ(opened_line(cap_.sink())->field_text("rewritten"), "false");
    EXPECT_EQ(platform::read_text(file()), "{}\n");
}

// While connections.jsonl is not the journal's own file (a link to a file
// of the owner's elsewhere, a second name of it, a pipe, another user's
// file, a folder, another user's with a file in it, a socket), nothing of
// it is read: found at the start, its name is freed there (a folder moved
// aside whole) and said once; put there after the start, the first entry
// starts a fresh file in its place, said once. Either way what the run
// added is read back at the next start, which finds nothing more to say,
// and the file elsewhere is left as it was.
TEST_F(OpenJournalTest, AFileNotItsOwnIsNeverReadAndTheRunsEntriesAreKept) {
    using platform::plants::Plant;
    struct Row {
        Plant plant;
        std::string freed;  // how the start frees the name
        std::string said;   // why the append refused it
    };
    const std::string removed = "; the name is removed, and what it named is left as it was";
    const std::string moved = "; it is moved aside to connections.jsonl.in-the-way-";
    const Row rows[] = {
        {Plant::Symlink, removed, "a link, never written through"},
        {Plant::HardLink, removed, "a file with 2 names, never written through"},
        {Plant::Pipe, removed, "a pipe, never written through"},
        {Plant::OthersFileBySecondUid, removed,
         fmt::format("another user's file (uid {}), never written through", platform::plants::other_uid())},
        {Plant::Folder, moved, "a folder, never written through"},
        {Plant::OthersFolderWithFile, moved, "a folder, never written through"},
        {Plant::Socket, removed, "a socket, never written through"},
    };
    ASSERT_TRUE(platform::claim_instance().has_value());  // the name is freed at once
    for (const auto& row : rows) {
        for (const bool after_the_start : {false, true}) {
            SCOPED_TRACE(row.said + (after_the_start ? ", put there after the start" : ", found at the start"));
            // Each round gets a path of its own, so a file left from an earlier round cannot pass
            // for an untouched one.
            const auto elsewhere = dir_.path() / fmt::format("elsewhere-{}-{}", static_cast<int>(row.plant),
                                                             after_the_start) / "owners";
            std::filesystem::remove(file());
            platform::write_text(elsewhere, "the owner's own\n");
            auto plant = [&] { return platform::plants::plant_at(row.plant, file(), elsewhere, "their lines\n"); };
            if (!after_the_start && !plant()) GTEST_SKIP() << "a second uid needs root";
            {
                auto journal = open_journal(file(), kT0, options());
                if (after_the_start) {
                    // Planted between the open and the first append, so the open saw a free name
                    // and the append is the first to meet the plant.
                    ASSERT_TRUE(plant());
                } else {
                    EXPECT_EQ(cap_->containing("connection journal: the file not read (read ").size(), 1u);
                    EXPECT_EQ(cap_->containing(fmt::format("connection journal: connections.jsonl was no file of "
                                                           "this user's ({}){}",
                                                           platform::plants::read_refusal(row.plant), row.freed))
                                  .size(),
                              1u);
                }
                append_journal_event(*journal, event("a", kT0), kT0);
                append_journal_event(*journal, event("b", kT0 + 1), kT0 + 1);
                EXPECT_EQ(drain_journal(*journal), DrainOutcome::Drained);
                close_journal(*journal);
            }
            auto started = cap_->containing("connection journal: connections.jsonl was not a file of its own (");
            if (after_the_start) {
                ASSERT_EQ(started.size(), 1u);
                EXPECT_NE(started[0].message.find(row.said), std::string::npos) << started[0].message;
                EXPECT_EQ(started[0].level, log::Level::Warn);
            } else {
                EXPECT_TRUE(started.empty()) << "said twice";
            }
            // lstat does not follow links, so a symlink still in place would show as a link and
            // not as the regular file it points to. The link count of 1 likewise rules out a
            // second name of the owner's file.
            struct stat st {};
            ASSERT_EQ(::lstat(file().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(platform::read_text(elsewhere), "the owner's own\n");

            // The check after the restart looks for words that this round's own messages contain,
            // so those have to go first.
            cap_->clear();
            auto restarted = open_journal(file(), kT0 + 2, options());
            EXPECT_EQ(read_journal_view(*restarted).finished.size(), 2u);
            EXPECT_TRUE(cap_->containing("connections.jsonl was").empty()) << "said again at the next start";
            close_journal(*restarted);
            cap_->clear();
        }
    }
}

TEST_F(OpenJournalTest, WithoutADataDirectoryTheJournalLivesInMemory) {
    auto journal = open_journal_without_data_dir(base::Error("APPDATA is not set"), kT0, options());
    EXPECT_EQ(cap_->count("connection journal: no data directory (APPDATA is not set); kept in memory for this run "
                          "only"),
              1u);
    EXPECT_EQ(opened_line(cap_.sink())->field_text("file"), "-");
    append_journal_event(*journal, event("a", kT0), kT0);
    // With no file, a rewrite request must neither create one nor leave work behind: the drain
    // answers NothingToDrain and the path still does not exist.
    request_journal_rewrite(*journal, "asked");
    EXPECT_EQ(read_journal_view(*journal).finished.size(), 1u);
    EXPECT_EQ(drain_journal(*journal), DrainOutcome::NothingToDrain);
    EXPECT_EQ(cap_->count("connection journal: in memory only; nothing to drain"), 1u);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(OpenJournalTest, AppendedEventsArePrunedByAge) {
    auto journal = open_journal(file(), kT0, options());
    append_journal_event(*journal, event("old", kT0), kT0);
    // Puts the first entry 1 ms past the limit. The append that follows is what drops it, leaving
    // the new entry as the one kept.
    clock_.advance(kKeep + std::chrono::milliseconds(1));
    std::int64_t now = clock_.wall_unix_ms();
    append_journal_event(*journal, event("new", now), now);
    auto view = read_journal_view(*journal);
    ASSERT_EQ(view.finished.size(), 1u);
    EXPECT_EQ(view.finished[0].id, "new");
    auto dropped = cap_->find("halvern_core::journal", "connection journal: old entries dropped (kept 90 days, at most 1000)");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field_text("expired"), "1");
    EXPECT_EQ(dropped[0].field_text("kept"), "1");
    auto written = cap_->find("halvern_core::journal", "connection journal: an event written");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].field_text("kind"), "granted");
    EXPECT_EQ(written[1].field_text("device"), "None");
    EXPECT_EQ(written[1].field_text("reason"), "-");
    EXPECT_EQ(written[1].field_text("attempt_key"), "false");
    drain_journal(*journal);
}

TEST_F(OpenJournalTest, AWallClockJumpDoesNotEmptyTheJournal) {
    auto journal = open_journal(file(), kT0, options());
    for (int i = 0; i < 5; ++i) append_journal_event(*journal, event("e" + std::to_string(i), kT0), kT0);
    // The wall clock leaps a year ahead while the machine ran a minute.
    clock_.advance(std::chrono::minutes(1));
    std::int64_t wrong = kT0 + 365 * kDay;
    clock_.set_wall_unix_ms(wrong);
    // By the wall clock the five entries are now 365 days old, well over 90, but the clock was
    // advanced by just a minute, so all 6 stay. Pruning by wall time alone would have dropped the
    // five.
    append_journal_event(*journal, event("during-the-jump", wrong), wrong);
    EXPECT_EQ(read_journal_view(*journal).finished.size(), 6u);
    EXPECT_EQ(cap_->count("connection journal: old entries dropped (kept 90 days, at most 1000)"), 0u);
    // Time that really passes still ages the entries out.
    clock_.advance(kKeep + std::chrono::milliseconds(kDay));
    std::int64_t later = clock_.wall_unix_ms();
    append_journal_event(*journal, event("later", later), later);
    EXPECT_EQ(read_journal_view(*journal).finished.size(), 2u);
    drain_journal(*journal);
}

}  // namespace
}  // namespace halvern::core::journal::testing
