/*
 * Checks how the agent chooses between its configured server address and the RU entry derived from
 * it. Loading builds the state from the address and a record on the disk; after that the outcomes
 * of attempts are fed in one by one, and the entry says which way the next attempt takes. Strikes,
 * the hold and probation depend on elapsed time, so a manual clock drives them to the millisecond.
 * Changes to the record are seen as log lines when they are queued, not as a changed file.
 */
#include "core/state/config/server_entry.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/state/config/server_hosts.hpp"
#include "core/state/config/tests/test_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::entry {
namespace {

namespace fs = std::filesystem;
using log::Level;
using W = PathWeight;

const std::string kPrimary = "wss://" + std::string(production_host()) + "/ws/agent";
const std::string kRu = "wss://" + std::string(ru_entry_host()) + "/ws/agent";

// An alternative exists only for wss or https on the production host at the default port. Scheme
// and host match in any case, outer blanks are trimmed, a written :443 is dropped, and path, query
// and fragment are carried over. Another port, an empty port, a user name, a trailing dot on the
// host or a missing scheme each give none.
TEST(RuEntryUrl, Table) {
    const std::string host(production_host()), ru(ru_entry_host());
    struct Row {
        std::string address;
        std::optional<std::string> ru;
    };
    std::string upper_host = host;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Row rows[] = {
        {"WSS://" + upper_host + ":443", "wss://" + ru},
        {"wss://" + host + "/ws/agent?x=1#frag", "wss://" + ru + "/ws/agent?x=1#frag"},
        {"https://" + host + "/download/latest.json", "https://" + ru + "/download/latest.json"},
        {"  wss://" + host + "/ws/agent \t", "wss://" + ru + "/ws/agent"},
        {"wss://" + host + ":8443/ws/agent", std::nullopt},
        {"wss://" + host + ":/ws/agent", std::nullopt},
        {"wss://user@" + host + "/ws/agent", std::nullopt},
        {"http://" + host + "/ws/agent", std::nullopt},
        {"ws://" + host + "/ws/agent", std::nullopt},
        {"wss://" + host + "./ws/agent", std::nullopt},
        {"wss://other.example/ws/agent", std::nullopt},
        {host + "/ws/agent", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(ru_entry_url(row.address), row.ru);
    }
}

// Changes are observed where they are queued; no thread is started.
struct Fixture {
    platform::TempDir tmp;
    base::ManualClock clock{1'700'000'000'000};
    // The last member is what would start the record's thread. It refuses, so tests look for the
    // "queued for the record's thread" line and must not expect entry.json to change.
    EntryIo io{&platform::real_files(), &clock,
               [](std::string, std::function<void()>) -> base::Result<void> { return base::fail("no threads here"); }};
    fs::path file() const { return tmp.path() / "entry.json"; }
    std::uint64_t now() const { return static_cast<std::uint64_t>(clock.wall_unix_ms()); }
    // The record is read while the entry is loaded, so this must be called before load(). since is
    // the wall time in milliseconds from which the 24 h hold counts.
    void remember(std::uint64_t since, std::string server = kPrimary) {
        testing::write_text(file(), serialize_record(Record{1, std::move(server), "ru", since, "earlier"}));
    }
    std::shared_ptr<ServerEntry> load(std::string address = kPrimary) {
        return load_entry(file(), std::move(address), now(), io);
    }
};

// Three starts that end on the configured address: one has no RU form, one has no file to remember
// in, and one has a file path but no record yet. The first two have no writer; the second can
// still switch to RU during the run.
TEST(LoadEntry, NoAlternativeNoFileNoRecord) {
    Fixture f;
    log::ScopedCapture cap;
    auto dev = load_entry(f.file(), "ws://127.0.0.1:8080/ws/agent", f.now(), f.io);
    EXPECT_FALSE(dev->ru());
    EXPECT_FALSE(dev->writer());
    EXPECT_EQ(dev->next_attempt_way(),
              (AttemptWay{Way::Primary, "ws://127.0.0.1:8080/ws/agent", "the configured address (it has no RU alternative)"}));
    EXPECT_EQ(cap->count("entry: the server address has no RU alternative (a development or hand-set server): every "
                         "connection uses it"),
              1u);
    auto fileless = load_entry(std::nullopt, kPrimary, f.now(), f.io);
    EXPECT_EQ(fileless->ru(), kRu);
    EXPECT_FALSE(fileless->writer());
    EXPECT_EQ(cap->count("entry: the configured address first; nothing is remembered across starts"), 1u);
    auto fresh = f.load();
    EXPECT_FALSE(fresh->ru_in_use());
    EXPECT_EQ(cap->count("entry: nothing remembered: the configured address first"), 1u);
    EXPECT_EQ(fresh->next_attempt_way(), (AttemptWay{Way::Primary, kPrimary, "the configured address"}));
}

// A failed data directory isn't fatal: the error text goes into a warning and the entry works
// without a writer. Given a directory, the same function finds the record there as entry.json and
// starts on RU.
TEST(LoadEntry, AtStartWithoutADataDirectory) {
    Fixture f;
    log::ScopedCapture cap;
    auto e = load_entry_at_start(base::Result<fs::path>(std::unexpected(base::Error("create config dir /x"))), kPrimary,
                                 f.now(), f.io);
    EXPECT_FALSE(e->writer());
    EXPECT_EQ(cap->find(Level::Warn,
                        "entry: no data directory (create config dir /x); the way to the server is chosen for this run "
                        "only")
                  .size(),
              1u);
    f.remember(f.now());
    EXPECT_TRUE(load_entry_at_start(f.tmp.path(), kPrimary, f.now(), f.io)->ru_in_use());
}

// The hold lasts 86'400'000 ms. A record exactly that old has expired, while one 1 ms younger
// still starts on RU. Clocks may disagree a little, so a record up to one hour ahead is accepted;
// 1 ms more and it is treated as expired.
TEST(LoadEntry, RecordAgainstTheHold) {
    struct Row {
        std::string name;
        std::int64_t since_offset_ms;  // since_ms - now
        bool on_ru;
        std::string retry_min;  // retry_primary_in_min when on RU
    };
    // The minutes left are rounded down: 1 ms left gives 0, and an hour-old record gives 24 h - 1
    // h = 1380. A record from an hour ahead gives 1440, not 1500, so a wrong clock can't stretch
    // the hold beyond 24 h.
    const Row rows[] = {
        {"24 h old to the ms", -86'400'000, false, ""},
        {"1 ms younger", -86'399'999, true, "0"},
        {"one hour ahead", 3'600'000, true, "1440"},
        {"one hour and 1 ms ahead", 3'600'001, false, ""},
        {"an hour old", -3'600'000, true, "1380"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        // The offset may be negative, so the sum is done in signed numbers and only the result is
        // turned back to unsigned.
        f.remember(static_cast<std::uint64_t>(static_cast<std::int64_t>(f.now()) + row.since_offset_ms));
        log::ScopedCapture cap;
        auto e = f.load();
        EXPECT_EQ(e->ru_in_use(), row.on_ru);
        if (row.on_ru) {
            auto l = cap->find(Level::Info,
                               "entry: the RU entry is remembered (the configured address failed here): starting on "
                               "it; the configured address is tried again when the hold ends");
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0].field_text("retry_primary_in_min"), row.retry_min);
            EXPECT_EQ(e->next_attempt_way().way, Way::Ru);
        } else {
            // An expired record still matters: the configured address comes first, but on
            // probation, where one path failure is enough instead of the usual two.
            EXPECT_EQ(cap->find(Level::Info,
                                "entry: the RU entry remembered from before the hold's end: the configured address "
                                "first, on probation (one path failure sends the agent back to the RU entry)")
                          .size(),
                      1u);
            auto next = e->next_attempt_way();
            EXPECT_EQ(next.way, Way::Primary);
            EXPECT_EQ(next.why,
                      "the configured address, on probation (it failed here before; one path failure sends the agent "
                      "to the RU entry)");
        }
    }
}

// The record's server is compared with the configured address exactly as written, blanks included.
// One trailing space is enough to make it another server's record, and then there is no probation
// either.
TEST(LoadEntry, ForeignRecordsAreIgnored) {
    Fixture f;
    f.remember(f.now(), kPrimary + " ");
    log::ScopedCapture cap;
    auto e = f.load();
    EXPECT_FALSE(e->ru_in_use());
    EXPECT_EQ(cap->count("entry: the record is for another server address (or prefers nothing this build knows): "
                         "ignored; the configured address first"),
              1u);
    // The untrimmed configured address matches its own record.
    f.remember(f.now(), " " + kPrimary);
    // Trimming applies only when the RU address is derived, so a configured address with a leading
    // blank matches its record and still gives the plain RU address.
    auto spaced = f.load(" " + kPrimary);
    EXPECT_TRUE(spaced->ru_in_use());
    EXPECT_EQ(spaced->ru(), kRu);
}

// One step of an attempt table: time moves, then an attempt ends (or the
// next way is asked, or the RU entry authenticated).
struct Step {
    std::int64_t advance_ms;
    // Only Judge uses way and weight. In Next and Auth rows they are there to reach the later
    // fields and have no effect.
    enum Op { Judge, Next, Auth } op;
    Way way = Way::Primary;
    W weight = W::Neutral;
    Way in_use_after = Way::Primary;
    // True when this outcome must return a request to try the RU entry on the side, while the way
    // in use stays as it is.
    bool probe = false;
};

// The clock moves before the operation, so advance_ms is the time since the previous step. In a
// row of 0, 1000, 1000 the third attempt ends at 2000 ms.
void run(Fixture& f, ServerEntry& e, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& s = steps[i];
        f.clock.advance(std::chrono::milliseconds(s.advance_ms));
        std::optional<ProbeRequest> probe;
        switch (s.op) {
            case Step::Judge: probe = e.judge_entry_path(s.way, {s.weight, "detail"}); break;
            case Step::Next: (void)e.next_attempt_way(); break;
            case Step::Auth: e.note_ru_authenticated(); break;
        }
        // Next and Auth steps leave the probe empty, so their rows must keep probe false.
        EXPECT_EQ(probe.has_value(), s.probe);
        if (probe) {
            EXPECT_EQ(probe->url, kRu);
            EXPECT_EQ(probe->way, Way::Ru);
        }
        EXPECT_EQ(e.report().in_use, s.in_use_after);
    }
}

// Two strikes on the way in use within 180 min (10'800'000 ms) switch it, and one decisive failure
// does so at once. At exactly 180 min the old strike is dropped and the new one counts as the
// first; 1 ms earlier the two still add up. Healthy clears the strikes, Neutral leaves them.
// Outcomes for the way not in use change nothing.
TEST(ServerEntry, AttemptTables) {
    using P = Way;
    // The hold runs out when the next way is asked for, not by itself: at h24 - 1 the answer is
    // still RU, and 1 ms later it is the configured address on probation. A caller must therefore
    // ask before each attempt.
    const std::int64_t h24 = 86'400'000;
    struct Table {
        std::string name;
        std::vector<Step> steps;
    };
    // Unreachable counts as a strike on RU but never switches away from the configured address,
    // since the fault may be the local network. It asks for a probe instead, given at least 3
    // failures spanning 60 s: the rows end at 0, 1000, 2000, 59'999 and 60'000 ms, and only the
    // last gets one. An RU authentication after such failures makes the switch, even when no probe
    // was returned; on a fresh entry it does nothing.
    const Table tables[] = {
        {"two strikes on the configured address",
         {{0, Step::Judge, P::Primary, W::Strike, P::Primary}, {1000, Step::Judge, P::Primary, W::Strike, P::Ru}}},
        {"one decisive failure", {{0, Step::Judge, P::Primary, W::Decisive, P::Ru}}},
        {"a strike exactly 180 min old is dropped",
         {{0, Step::Judge, P::Primary, W::Strike, P::Primary},
          {10'800'000, Step::Judge, P::Primary, W::Strike, P::Primary}}},
        {"a strike 1 ms younger still counts",
         {{0, Step::Judge, P::Primary, W::Strike, P::Primary},
          {10'799'999, Step::Judge, P::Primary, W::Strike, P::Ru}}},
        {"healthy clears the strikes",
         {{0, Step::Judge, P::Primary, W::Strike, P::Primary},
          {0, Step::Judge, P::Primary, W::Healthy, P::Primary},
          {0, Step::Judge, P::Primary, W::Strike, P::Primary}}},
        {"neutral says nothing",
         {{0, Step::Judge, P::Primary, W::Strike, P::Primary},
          {0, Step::Judge, P::Primary, W::Neutral, P::Primary},
          {0, Step::Judge, P::Primary, W::Strike, P::Ru}}},
        {"RU fails twice: back on probation, where one strike sends it back",
         {{0, Step::Judge, P::Primary, W::Decisive, P::Ru},
          {0, Step::Judge, P::Ru, W::Strike, P::Ru},
          {0, Step::Judge, P::Ru, W::Unreachable, P::Primary},
          {0, Step::Judge, P::Primary, W::Strike, P::Ru}}},
        {"the hold ends at the next attempt",
         {{0, Step::Judge, P::Primary, W::Decisive, P::Ru},
          {h24 - 1, Step::Next, P::Ru, W::Neutral, P::Ru},
          {1, Step::Next, P::Ru, W::Neutral, P::Primary},
          {0, Step::Judge, P::Primary, W::Strike, P::Ru}}},
        {"proven ends the probation",
         {{0, Step::Judge, P::Primary, W::Decisive, P::Ru},
          {0, Step::Judge, P::Ru, W::Decisive, P::Primary},
          {0, Step::Judge, P::Primary, W::Healthy, P::Primary},
          {0, Step::Judge, P::Primary, W::Proven, P::Primary},
          {0, Step::Judge, P::Primary, W::Strike, P::Primary},
          {0, Step::Judge, P::Primary, W::Strike, P::Ru}}},
        {"an outcome for the way not in use changes nothing",
         {{0, Step::Judge, P::Ru, W::Decisive, P::Primary},
          {0, Step::Judge, P::Primary, W::Decisive, P::Ru},
          {0, Step::Judge, P::Primary, W::Decisive, P::Ru}}},
        {"name or route failures: a probe after 3 in a run over 60 s",
         {{0, Step::Judge, P::Primary, W::Unreachable, P::Primary},
          {1000, Step::Judge, P::Primary, W::Unreachable, P::Primary},
          {1000, Step::Judge, P::Primary, W::Unreachable, P::Primary},
          {57'999, Step::Judge, P::Primary, W::Unreachable, P::Primary},
          {1, Step::Judge, P::Primary, W::Unreachable, P::Primary, true},
          {0, Step::Judge, P::Primary, W::Unreachable, P::Primary, true},
          {0, Step::Judge, P::Ru, W::Unreachable, P::Primary},
          {0, Step::Judge, P::Ru, W::Neutral, P::Primary},
          {0, Step::Auth, P::Ru, W::Neutral, P::Ru}}},
        {"another end closes the run",
         {{0, Step::Judge, P::Primary, W::Unreachable, P::Primary},
          {30'000, Step::Judge, P::Primary, W::Unreachable, P::Primary},
          {0, Step::Judge, P::Primary, W::Healthy, P::Primary},
          {30'000, Step::Judge, P::Primary, W::Unreachable, P::Primary},
          {0, Step::Judge, P::Primary, W::Unreachable, P::Primary},
          {0, Step::Auth, P::Ru, W::Neutral, P::Ru}}},
        {"an unexpected RU authentication changes nothing", {{0, Step::Auth, P::Ru, W::Neutral, P::Primary}}},
    };
    // Strikes, probation and the clock carry over from step to step, so each table needs a fixture
    // and an entry of its own.
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        Fixture f;
        auto e = f.load();
        run(f, *e, t.steps);
    }
}

// The strike line names the address that failed, the switch line the one now in use. The second
// strike reaches the needed 2, so it is reported as the switch with its own detail as the last
// failure.
TEST(ServerEntry, LogLinesOfAStrikeAndASwitch) {
    Fixture f;
    auto e = f.load();
    log::ScopedCapture cap;
    (void)e->judge_entry_path(Way::Primary, {W::Strike, "read timed out"});
    auto strike = cap->find(Level::Warn, "entry: path failure: read timed out");
    ASSERT_EQ(strike.size(), 1u);
    EXPECT_EQ(strike[0].field_text("needed"), "2");
    EXPECT_EQ(strike[0].field_text("window_min"), "180");
    EXPECT_EQ(strike[0].field_text("url"), kPrimary);
    (void)e->judge_entry_path(Way::Primary, {W::Strike, "reset"});
    auto sw = cap->find(Level::Info,
                        "entry: switching: 2 path failure(s) on primary within 180 min (the last: reset); the way in "
                        "use is now ru (every attempt at the reconnect loop's usual backoff)");
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].field_text("url"), kRu);
    f.clock.advance(std::chrono::minutes(90));
    EXPECT_EQ(e->next_attempt_way(),
              (AttemptWay{Way::Ru, kRu,
                          "the RU entry (the configured address failed here 90 min ago; it is tried again 24 h after "
                          "that)"}));
    // The way in use comes first and the other follows as a fallback. An address that isn't the
    // entry's own gets no RU alternative, even while RU is in use.
    EXPECT_EQ(ordered_server_ways(*e, kPrimary),
              (std::vector<std::pair<Way, std::string>>{{Way::Ru, kRu}, {Way::Primary, kPrimary}}));
    EXPECT_EQ(ordered_server_ways(*e, "wss://other.example/x"),
              (std::vector<std::pair<Way, std::string>>{{Way::Primary, "wss://other.example/x"}}));
}

// Switching to RU queues nothing; only an authentication over it shows that the way works and is
// worth remembering. A second authentication doesn't queue the record again, and a later switch
// away from RU queues its removal.
TEST(ServerEntry, RememberedOnlyOnceAuthenticatedAndForgotten) {
    Fixture f;
    auto e = f.load();
    log::ScopedCapture cap;
    (void)e->judge_entry_path(Way::Primary, {W::Decisive, "blocked"});
    EXPECT_TRUE(cap->containing("entry: queued for the record's thread").empty());
    f.clock.advance(std::chrono::seconds(5));
    e->note_ru_authenticated();
    // The record carries the time of the failure that caused the switch, not of the authentication
    // 5 s later, so the hold after a restart ends when it would have ended in this run.
    auto since = f.now() - 5000;
    EXPECT_EQ(cap->containing(fmt::format("entry: queued for the record's thread: remember the RU entry (since_ms {}: a "
                                          "decisive failure on primary: blocked)",
                                          since))
                  .size(),
              1u);
    e->note_ru_authenticated();
    EXPECT_EQ(cap->count("entry: the RU entry is remembered already"), 1u);
    EXPECT_EQ(cap->containing("entry: queued for the record's thread").size(), 1u);

    (void)e->judge_entry_path(Way::Ru, {W::Decisive, "ru blocked too"});
    EXPECT_EQ(cap->containing("entry: queued for the record's thread: forget the remembered RU entry (the RU entry "
                              "failed)")
                  .size(),
              1u);
    // Without a data directory the same decisions only log.
    auto fileless = load_entry(std::nullopt, kPrimary, f.now(), f.io);
    (void)fileless->judge_entry_path(Way::Primary, {W::Decisive, "blocked"});
    fileless->note_ru_authenticated();
    EXPECT_EQ(cap->count("entry: the RU entry is in use; nothing remembered across starts"), 1u);
    (void)fileless->judge_entry_path(Way::Ru, {W::Decisive, "blocked"});
    (void)fileless->judge_entry_path(Way::Primary, {W::Proven, "authenticated"});
    EXPECT_EQ(cap->count("entry: nothing on the disk to forget (the RU entry failed): nothing is remembered"), 1u);
    EXPECT_EQ(cap->count("entry: the configured address proved itself again (authenticated): no longer on probation"),
              1u);
}

// A record exactly 24 h old puts the entry on probation but stays on the disk. Once the configured
// address has proved itself the record must go, or the next start would read it and begin on
// probation again.
TEST(ServerEntry, ProvenForgetsTheRecordFromTheLastStart) {
    Fixture f;
    f.remember(f.now() - 86'400'000);
    auto e = f.load();
    log::ScopedCapture cap;
    (void)e->judge_entry_path(Way::Primary, {W::Proven, "authenticated"});
    EXPECT_EQ(cap->containing("entry: queued for the record's thread: forget the remembered RU entry (the configured "
                              "address proved itself again)")
                  .size(),
              1u);
}

// With no alternative even a decisive failure is only a warning: no probe is returned and the way
// in use can't change. Other outcomes are logged as plain attempts.
TEST(ServerEntry, NoAlternativeOnlyLogs) {
    Fixture f;
    auto e = load_entry(std::nullopt, "wss://dev.example/ws/agent", f.now(), f.io);
    log::ScopedCapture cap;
    EXPECT_FALSE(e->judge_entry_path(Way::Primary, {W::Decisive, "refused"}));
    EXPECT_EQ(cap->find(Level::Warn,
                        "entry: path failure on the configured address (refused); it has no RU alternative, nothing to "
                        "switch to")
                  .size(),
              1u);
    EXPECT_FALSE(e->judge_entry_path(Way::Primary, {W::Healthy, "ok"}));
    EXPECT_EQ(cap->count("entry: attempt on the configured address: ok"), 1u);
    EXPECT_EQ(e->report().in_use, Way::Primary);
    EXPECT_FALSE(e->report().ru);
}

}  // namespace
}  // namespace halvern::core::entry
