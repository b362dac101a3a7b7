/*
 * Checks how a starting process judges the end of the one before it from the run state file. A
 * test writes a record, sometimes sets the file's modified time, opens the state under a manual
 * clock and reads the verdict in state->previous: how and when the last run ended, and whether the
 * PC restarted. The restart is judged by comparing the boot, which is the clock's now less its
 * uptime, with the times in the record. Some tests go on to claim_run_state and the log it leaves,
 * or to crash_summary, which answers only for a recorded panic with its details.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/state/records/tests/run_state_fixture.hpp"

namespace halvern::core::run_state::testing {
namespace {

using namespace std::chrono_literals;

// 10:00:00 on some day, in Unix ms.
constexpr std::int64_t k10h = 1'700'042'400'000;

// utimensat takes the access time first and the modified time second; both are set alike. For
// example, 1700042399999 ms becomes 1700042399 s and 999000000 ns.
void set_modified(const std::filesystem::path& p, std::int64_t unix_ms) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = unix_ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (unix_ms % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Builds a whole record on one line. `exit` is spliced in right after alive_at, so it has to begin
// with a comma. Doubled braces are fmt's escape for single ones; braces inside `exit` need none,
// because it is an argument and not part of the format.
std::string record_text(std::int64_t started_at, std::int64_t alive_at, const std::string& exit = "") {
    return fmt::format(R"({{"v":1,"boot_id":"0f8fad5b-d9cb-469f-a165-70867728950e","pid":7,"version":"1.3.0",)"
                       R"("started_at":{},"alive_at":{}{}}})",
                       started_at, alive_at, exit);
}

class PreviousRunTest : public RunStateTest {
protected:
    // Opens with a clock that reads `now`, Windows having booted at `boot_at`.
    RunStateHandle open_at(std::int64_t now, std::int64_t boot_at) {
        // The uptime is chosen so that now less uptime gives boot_at. The options take a plain
        // pointer, so the fixture owns the clock and keeps it alive after this call; the next call
        // replaces it.
        judge_clock_ = std::make_unique<base::ManualClock>(now, std::chrono::milliseconds(now - boot_at));
        auto opts = options();
        opts.clock = judge_clock_.get();
        return open_run_state(dir_.path(), build(), opts);
    }
    std::unique_ptr<base::ManualClock> judge_clock_;
};

TEST_F(PreviousRunTest, NoFile) {
    auto state = open();
    const PreviousRun& run = state->previous;
    EXPECT_TRUE(std::holds_alternative<Missing>(run.previous));
    EXPECT_EQ(run.last_exit, ExitKind::Unknown);
    EXPECT_FALSE(run.last_exit_at);
    // This asks whether the optional holds a value, not whether the PC stayed up: a known `false`
    // would fail here.
    EXPECT_FALSE(run.pc_restarted);
    EXPECT_EQ(run.restart_why, "no record to compare the boot with");
    EXPECT_EQ(previous_label(run.previous), "missing");
    EXPECT_EQ(run.why, "no run state file: a first run, or the previous build kept none");
    auto read = cap_->find("halvern_core::run_state", "run state read (nothing written until this process claims it)");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].field_text("found"), "missing");
    EXPECT_EQ(read[0].field_text("last_exit_at"), "None");
    // The same 180 seconds whose edge is tried in PcRestartedAgainstTheBootTime.
    EXPECT_EQ(read[0].field_text("restart_window_s"), "180");
}

TEST_F(PreviousRunTest, AFileThatHoldsNothingIsACrashAtItsTime) {
    // Rows with zero bytes pass a length, since a plain literal would end at the first zero. The
    // cut record keeps 15 bytes and stops inside the key boot_id; the last row has 7 bytes of text
    // and 4 zeros, which makes 11.
    struct Row {
        std::string bytes;
        const char* held_begins;
    } rows[] = {
        {"", "empty ("},
        {std::string(40, '\0'), "40 zero bytes ("},
        {std::string(" \n\t\r\0\0", 6), "6 bytes of zeros and blanks ("},
        {record_text(1, 2).substr(0, 15), "15 bytes, not a record ("},
        {std::string("{\"v\":1,\0\0\0\0", 11), "11 bytes, not a record ("},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.held_begins);
        write_file(r.bytes);
        set_modified(file(), kNow - 60'000);
        auto state = open();
        const auto* held = std::get_if<HeldNothing>(&state->previous.previous);
        ASSERT_NE(held, nullptr);
        EXPECT_TRUE(held->held.starts_with(r.held_begins)) << held->held;
        EXPECT_EQ(state->previous.last_exit, ExitKind::Crash);
        // The record gives no time of its own, so the crash is dated by the file's modified time.
        EXPECT_EQ(state->previous.last_exit_at, static_cast<std::uint64_t>(kNow - 60'000));
        // The label is the same word that an Unreadable record suggests, but the verdict differs:
        // a file that holds nothing is a Crash, a whole record that cannot be read leaves Unknown.
        EXPECT_EQ(previous_label(state->previous.previous), "unreadable");
    }
    // The description by itself ends here; the bracketed part that the rows above look for is
    // added when the file is read.
    EXPECT_EQ(describe_unreadable_run_state(std::string(3, '\0')), "3 zero bytes");
}

TEST_F(PreviousRunTest, AModifiedTimeInTheFutureLeavesTheCrashUndated) {
    write_file("");
    // Five seconds after the now of the fixture's clock. The kind of exit stands and only its time
    // is left out, which also leaves nothing to compare the boot with.
    set_modified(file(), kNow + 5000);
    auto state = open();
    EXPECT_EQ(state->previous.last_exit, ExitKind::Crash);
    EXPECT_FALSE(state->previous.last_exit_at);
    auto undated = cap_->find("halvern_core::run_state",
                              "run state: the file's modified time is not a possible one (before 1970, past the bounds "
                              "or after now); the crash is not dated");
    ASSERT_EQ(undated.size(), 1u);
    EXPECT_EQ(undated[0].field_text("modified_ms"), std::to_string(kNow + 5000));
    EXPECT_EQ(undated[0].field_text("now"), std::to_string(kNow));
    EXPECT_EQ(state->previous.restart_why, "the record held nothing and its file has no possible time");
}

TEST_F(PreviousRunTest, AWholeRecordThisBuildDoesNotReadIsUnreadable) {
    // Complete JSON with an exit kind this build does not know. It was written to its end, so it
    // is no sign of a crash.
    write_file(record_text(k10h, k10h, R"(,"exit":{"kind":"sleep","at":5})"));
    auto state = open();
    const auto* unreadable = std::get_if<Unreadable>(&state->previous.previous);
    ASSERT_NE(unreadable, nullptr);
    EXPECT_TRUE(unreadable->problem.find("bytes, not a record, whole but not a record this build reads (another "
                                         "build's?): unknown variant `sleep`") != std::string::npos)
        << unreadable->problem;
    EXPECT_EQ(state->previous.last_exit, ExitKind::Unknown);
    EXPECT_EQ(state->previous.restart_why, "the record could not be read");
    claim_run_state(state, slot_);
    EXPECT_EQ(cap_->count("run state: the previous record could not be read; the previous process's end is unknown"),
              1u);

    // Also complete, but a required field is absent, which gives the same result as an unknown
    // kind.
    write_file(R"({"v":1,"pid":7,"started_at":1,"alive_at":2})");  // no boot_id
    EXPECT_TRUE(std::holds_alternative<Unreadable>(open()->previous.previous));
}

TEST_F(PreviousRunTest, TheLastExit) {
    // No exit is recorded, so the run counts as a crash, dated by alive_at, the last time the
    // process is known to have run.
    write_file(record_text(k10h - 60'000, k10h));
    auto state = open_at(k10h + 3'600'000, k10h - 3'600'000);
    EXPECT_EQ(state->previous.last_exit, ExitKind::Crash);
    EXPECT_EQ(state->previous.last_exit_at, static_cast<std::uint64_t>(k10h));

    // The recorded exit is 100 s earlier than alive_at, so a time taken from alive_at by mistake
    // would show.
    write_file(record_text(k10h - 60'000, k10h, R"(,"exit":{"kind":"os_shutdown","at":1700042300000})"));
    state = open();
    EXPECT_EQ(state->previous.last_exit, ExitKind::OsShutdown);
    EXPECT_EQ(state->previous.last_exit_at, 1'700'042'300'000u);
    EXPECT_EQ(state->previous.why, "the previous process recorded its exit");

    // An impossible time leaves the time out; the kind stands.
    write_file(record_text(k10h - 60'000, k10h, R"(,"exit":{"kind":"app_exit","at":4102444800001})"));
    // The time in this record is one millisecond into the year 2100, UTC.
    state = open();
    EXPECT_EQ(state->previous.last_exit, ExitKind::AppExit);
    EXPECT_FALSE(state->previous.last_exit_at);
}

TEST_F(PreviousRunTest, PcRestartedAgainstTheBootTime) {
    // The record runs from k10h - 300000 to k10h. A boot up to 180000 ms after its end means a
    // restart, and one millisecond more leaves it open. A boot inside the run contradicts the
    // record, so that is open too; a boot before the run gives a plain false.
    struct Row {
        const char* label;
        std::int64_t boot_at;
        std::optional<bool> restarted;
        const char* why_begins;
    } rows[] = {
        {"inside_window", k10h + 180'000, true, "Windows booted within the restart window"},
        {"just_after_window", k10h + 180'001, std::nullopt, "Windows booted long after"},
        {"clock_moved", k10h - 60'000, std::nullopt, "Windows' boot falls inside the previous process's run"},
        {"before_the_run", k10h - 600'000, false, "Windows was running before the previous process's run"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        write_file(record_text(k10h - 300'000, k10h));
        // Now is an hour after alive_at in each row, so only the uptime differs: 3420000 ms for
        // the first row.
        auto state = open_at(k10h + 3'600'000, r.boot_at);
        EXPECT_EQ(state->previous.pc_restarted, r.restarted);
        EXPECT_TRUE(state->previous.restart_why.starts_with(r.why_begins)) << state->previous.restart_why;
        // Signed: negative when the boot came before alive_at, as with -60000 in the third row.
        EXPECT_EQ(state->previous.boot_gap_ms, r.boot_at - k10h);
        EXPECT_EQ(state->previous.boot_at, static_cast<std::uint64_t>(r.boot_at));
    }
}

TEST_F(PreviousRunTest, AClockBeforeTheUptimeLeavesTheBootUnknown) {
    // Now is 1000 ms and the uptime 3600000 ms, which would put the boot at -3599000, before 1970.
    base::ManualClock early(1000, std::chrono::hours(1));
    auto opts = options();
    opts.clock = &early;
    write_file(record_text(1, 2));
    auto state = open_run_state(dir_.path(), build(), opts);
    EXPECT_FALSE(state->previous.boot_at);
    EXPECT_FALSE(state->previous.pc_restarted);
    EXPECT_EQ(state->previous.restart_why, "when Windows booted is not known");
    EXPECT_EQ(cap_->count("run state: the time since the boot is past the clock's now; when Windows booted is not "
                          "known"),
              1u);
}

TEST_F(PreviousRunTest, ARecordWithoutTimesIsNotCompared) {
    // A started_at of 0 counts as no time, although alive_at is a good one.
    write_file(record_text(0, k10h));
    EXPECT_EQ(open()->previous.restart_why, "the record has no times to compare the boot with");
}

TEST_F(PreviousRunTest, CrashSummary) {
    write_file(record_text(k10h - 5000, k10h,
                           R"(,"exit":{"kind":"panic","at":1700042400000},"panic":{"place_hash":"c8d38cda45417ea9","thread":"main","uptime_s":5})"));
    auto state = open();
    // Version and boot id come from the previous record, not from the process that is starting.
    auto summary = crash_summary(*state);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->at, static_cast<std::uint64_t>(k10h));
    EXPECT_EQ(summary->version, "1.3.0");
    EXPECT_EQ(summary->place_hash, "c8d38cda45417ea9");
    EXPECT_EQ(summary->uptime_s, 5u);
    EXPECT_EQ(summary->boot_id, "0f8fad5b-d9cb-469f-a165-70867728950e");

    // An older build's panic without its mark.
    write_file(record_text(k10h - 5000, k10h, R"(,"exit":{"kind":"panic","at":1700042400000})"));
    // The exit kind alone is not enough: without the panic part there is no place_hash to report,
    // so no summary is given and the log says what is lacking.
    EXPECT_FALSE(crash_summary(*open()));
    auto lacking = cap_->find("halvern_core::run_state",
                              "run state: the previous process panicked, but its record lacks what agent_crashed needs "
                              "(a build before the panic summary): no agent_crashed");
    ASSERT_EQ(lacking.size(), 1u);
    EXPECT_EQ(lacking[0].field_text("has_summary"), "false");
    EXPECT_EQ(lacking[0].field_text("has_version"), "true");

    write_file(record_text(k10h - 5000, k10h));
    EXPECT_FALSE(crash_summary(*open()));  // a plain crash: none, silently
    // The log keeps growing through the test, so an equal count shows that the plain crash added
    // no such message.
    EXPECT_EQ(lacking.size(), cap_->find("halvern_core::run_state", lacking[0].message).size());
}

TEST_F(PreviousRunTest, TheClaimReportsTheJudgement) {
    write_file(std::string(40, '\0'));
    set_modified(file(), kNow - 60'000);
    auto state = open();
    claim_run_state(state, slot_);
    auto held = cap_->find("halvern_core::run_state",
                           "run state: the previous record holds nothing \u2014 the PC most likely lost power while it "
                           "was being written; reported as a crash at the file's time");
    ASSERT_EQ(held.size(), 1u);
    // The file's time appears in the log as an optional value, hence the `Some(...)` around it.
    EXPECT_EQ(held[0].field_text("modified_ms"), fmt::format("Some({})", kNow - 60'000));
    auto started = cap_->find("halvern_core::run_state",
                              "process started: the previous process ended as last_exit (sent in agent_hello)");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field_text("last_exit"), "crash");
    EXPECT_EQ(started[0].field_text("previous_record"), "unreadable");
    // Forty zero bytes hold no boot id, so the previous one is None, while boot_id is this
    // process's own.
    EXPECT_EQ(started[0].field_text("previous_boot"), "None");
    EXPECT_EQ(started[0].field_text("boot_id"), state->boot_id);
}

}  // namespace
}  // namespace halvern::core::run_state::testing
