// The record files in a real folder, through the faulty disk where a fault
// is the point: the strict reads of the three records, their exact written
// form, the write's temporary names, flushes and log line, and the changes
// of state.json (strikes, retry, pruning, the owner's retry).

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/src/updater/state/health.hpp"
#include "app/src/updater/state/last_check.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater {
namespace {

// Binary mode keeps "\r\n" and stray bytes as given. The stream closes on return, so the text is
// in the file before the next read.
void put(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Folder iteration has no fixed order, hence the sort. Names with a leading dot are listed too, so
// a leftover temporary shows up in the comparison.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The exe path holds one backslash, which must come out as two in the JSON text.
const Attempt kAttempt{"0.1.0", "0.2.0", "/opt/h\\x/halvern", "/u/previous/halvern", std::string(64, 'A'),
                       std::string(64, 'B'), 17};

TEST(UpdateStateFile, WritesTheExactPrettyFormAndReadsItBack) {
    platform::TempDir dir;
    // An empty state has no members at all in the file: neither a null attempt nor an empty
    // failures object.
    ASSERT_TRUE(write_update_state(dir.path(), {}));
    EXPECT_EQ(text_of(dir.path() / "state.json"), "{}");

    UpdateState s;
    s.attempt = kAttempt;
    // The file lists "1.10.0" before "1.9.0" because map keys go in byte order, where '1' comes
    // before '9', not in version order.
    s.failures["1.9.0"] = Failure{1, 5, "no_health", true};
    s.failures["1.10.0"] = Failure{2, 99, "swap_failed", false};
    ASSERT_TRUE(write_update_state(dir.path(), s));
    EXPECT_EQ(text_of(dir.path() / "state.json"),
              "{\n  \"attempt\": {\n    \"from\": \"0.1.0\",\n    \"to\": \"0.2.0\",\n    \"exe\": \"/opt/h\\\\x/halvern\",\n"
              "    \"backup\": \"/u/previous/halvern\",\n    \"backup_sha256\": \"" + std::string(64, 'A') + "\",\n"
              "    \"new_sha256\": \"" + std::string(64, 'B') + "\",\n    \"started_at_ms\": 17\n  },\n"
              "  \"failures\": {\n    \"1.10.0\": {\n      \"strikes\": 2,\n      \"last_at_ms\": 99,\n"
              "      \"reason\": \"swap_failed\",\n      \"unverified\": false\n    },\n    \"1.9.0\": {\n"
              "      \"strikes\": 1,\n      \"last_at_ms\": 5,\n      \"reason\": \"no_health\",\n      \"unverified\": true\n"
              "    }\n  }\n}");
    auto back = read_update_state(dir.path());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "state.json").c_str(), &st), 0);
    // The record is readable and writable by its owner only; the mask drops the file type bits
    // from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    UpdateState bad;
    bad.attempt = kAttempt;
    // The byte 0xFF occurs in no UTF-8 text, so this path cannot become a JSON string. The write
    // must return that as an error and not throw.
    bad.attempt->exe = "/opt/\xff";
    auto refused = write_update_state(dir.path(), bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "serialize: path contains invalid UTF-8 characters");
}

TEST(UpdateStateFile, ReadsTheEdgeCasesAsThePartsOfTheRecordSay) {
    struct Row {
        const char* name;
        const char* text;
        std::optional<UpdateState> read;  // none: damaged
        const char* error_part = "";
    };
    // Expected by two rows: one where unverified is absent and so reads as false, and one where
    // the second of two equal keys wins.
    UpdateState one_failure;
    one_failure.failures["1.0.0"] = Failure{3, 4, "hung", false};
    UpdateState with_attempt;
    // The array form gives members by position: the outer array's single element is the attempt,
    // and the inner seven values fill it in order.
    with_attempt.attempt = Attempt{"a", "b", "c", "d", "e", "f", 7};
    // The rows fix where the reader is lenient and where it is strict. Unknown members are skipped
    // and a repeated map key is accepted, but a repeated struct member is refused. 4294967296 is
    // 2^32, one more than 32-bit strikes can hold, and 1e3 is refused for its real form although
    // its value is whole.
    const Row rows[] = {
        {"empty object", "{}", UpdateState{}},
        {"null attempt", " {\"attempt\": null}\r\n", UpdateState{}},
        {"empty file", "", std::nullopt, "EOF"},
        {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"null failures", "{\"failures\": null}", std::nullopt},
        {"unverified absent, unknown members everywhere",
         "{\"x\": [1, {\"y\": 2}], \"failures\": {\"1.0.0\": {\"strikes\": 3, \"z\": null, \"last_at_ms\": 4, "
         "\"reason\": \"hung\"}}}",
         one_failure},
        {"repeated map key keeps the last",
         "{\"failures\": {\"1.0.0\": {\"strikes\": 1, \"last_at_ms\": 1, \"reason\": \"a\"}, \"1.0.0\": {\"strikes\": 3, "
         "\"last_at_ms\": 4, \"reason\": \"hung\"}}}",
         one_failure},
        {"array forms", "[[\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", 7]]", with_attempt},
        {"no reason", "{\"failures\": {\"1.0.0\": {\"strikes\": 1, \"last_at_ms\": 1}}}", std::nullopt,
         "missing field `reason`"},
        {"no started_at_ms", "{\"attempt\": [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\"]}", std::nullopt,
         "struct Attempt with 7 elements"},
        {"strikes past 32 bits", "{\"failures\": {\"1\": {\"strikes\": 4294967296, \"last_at_ms\": 1, \"reason\": \"a\"}}}",
         std::nullopt},
        {"negative time", "{\"failures\": {\"1\": {\"strikes\": 1, \"last_at_ms\": -1, \"reason\": \"a\"}}}", std::nullopt},
        {"real time", "{\"failures\": {\"1\": {\"strikes\": 1, \"last_at_ms\": 1e3, \"reason\": \"a\"}}}", std::nullopt},
        {"repeated member", "{\"attempt\": null, \"attempt\": null}", std::nullopt, "duplicate field `attempt`"},
        {"text after", "{} x", std::nullopt, "trailing characters"},
    };
    platform::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        put(dir.path() / "state.json", row.text);
        auto read = read_update_state(dir.path());
        if (row.read) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *row.read);
        } else {
            ASSERT_FALSE(read);
            // A damaged record's error begins with "parse" and the full path, which sets it apart
            // from the "read" error for a file that is too large.
            EXPECT_TRUE(read.error().starts_with("parse " + (dir.path() / "state.json").string() + ": ")) << read.error();
            EXPECT_NE(read.error().find(row.error_part), std::string::npos) << read.error();
        }
    }
    // With no file the read succeeds and gives an empty state, so a first start needs no special
    // case.
    fs::remove(dir.path() / "state.json");
    EXPECT_EQ(read_update_state(dir.path()), UpdateState{});
    // The text is valid JSON followed by blanks, 2 + 1,048,576 = 1,048,578 bytes, so only the size
    // limit can refuse it.
    put(dir.path() / "state.json", "{}" + std::string(kMaxRecordBytes, ' '));
    EXPECT_EQ(read_update_state(dir.path()).error(),
              "read " + (dir.path() / "state.json").string() + ": more than 1048576 bytes");
}

TEST(UpdateStateFile, WritesGoThroughFreshTemporariesFlushedBeforeTheirRename) {
    platform::TempDir dir;
    // Time stands still unless the test moves it, which makes the logged durations exact.
    base::ManualClock clock;
    platform::FaultyFiles files;
    UpdatesIo io{&files, &clock};
    log::ScopedCapture logs;

    ASSERT_TRUE(write_update_state(dir.path(), {}, io));
    ASSERT_TRUE(write_update_state(dir.path(), {}, io));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    auto ops = files.operations();
    // Two writes of three operations each: flush the temporary, rename it, flush the folder. The
    // first flush must precede the rename, or a crash could leave state.json naming content that
    // never reached the disk; the folder flush makes the rename itself last.
    ASSERT_EQ(ops.size(), 6u);
    std::vector<std::string> temporaries;
    for (std::size_t i = 0; i < ops.size(); i += 3) {
        ASSERT_TRUE(ops[i].starts_with("flush " + (dir.path() / ".state.json.").string())) << ops[i];
        // Drops the six characters of "flush " to leave the temporary's path.
        std::string tmp = ops[i].substr(6);
        EXPECT_TRUE(tmp.ends_with(".tmp"));
        // The name is 12 characters of prefix, 36 that vary and 4 of ".tmp", 52 in all.
        EXPECT_EQ(fs::path(tmp).filename().string().size(), std::string(".state.json.").size() + 36 + 4);
        EXPECT_EQ(ops[i + 1], "rename " + tmp + " " + (dir.path() / "state.json").string());
        EXPECT_EQ(ops[i + 2], "flush folder " + dir.path().string());
        temporaries.push_back(tmp);
    }
    // Even two writes of the same content use different names, so one write cannot run into
    // another's temporary.
    EXPECT_NE(temporaries[0], temporaries[1]);

    // The slow-write measure: 999 ms is written, 1,000 ms is slow.
    int stall_ms = 0;
    // The callback holds stall_ms by reference, so each pass of the loop below sets how far the
    // clock jumps during its write.
    files.on_flush(".state.json.", [&] { clock.advance(std::chrono::milliseconds(stall_ms)); });
    for (int ms : {999, 1000}) {
        stall_ms = ms;
        ASSERT_TRUE(write_update_state(dir.path(), {}, io));
    }
    auto written = logs->find("halvern_app_lib::updater::state", "updates: file written");
    // Two writes from the start of the test and the 999 ms one make three, so index 2 is the last.
    // The 1,000 ms write logs the slow line in place of this one, not in addition to it.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[2].field_text("took_ms"), "999");
    auto slow = logs->find("halvern_app_lib::updater::state", "updates: slow write (the disk stalled?)");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0].field_text("took_ms"), "1000");
    EXPECT_EQ(slow[0].field_text("ok"), "true");
    EXPECT_EQ(slow[0].field_text("file"), "state.json");
}

TEST(UpdateStateFile, AFailedRenameWriteOrFlushLeavesTheOldRecordAndNoTemporary) {
    platform::TempDir dir;
    platform::FaultyFiles files;
    UpdatesIo io{&files, &base::system_clock()};
    UpdateState s;
    s.failures["1.0.0"] = Failure{1, 1, "hung", false};
    // The old record is not empty while each later write tries to store an empty state, so reading
    // back s proves the old file survived.
    ASSERT_TRUE(write_update_state(dir.path(), s, io));

    files.hold_rename("state.json", 1);
    auto refused = write_update_state(dir.path(), {}, io);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("rename " + (dir.path() / ".state.json.").string())) << refused.error();
    // The temporary must be removed on failure, or each failed write would leave one more file
    // behind.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(read_update_state(dir.path()), s);

    // Both faults strike before the rename, and a failed flush is reported as a failed "write" as
    // well. Each is armed just before the write it is meant for.
    for (int fault = 0; fault < 2; ++fault) {
        SCOPED_TRACE(fault == 0 ? "write" : "flush");
        if (fault == 0) files.fail_write(".state.json.", 1);
        if (fault == 1) files.fail_flush(".state.json.", 1);
        auto failed = write_update_state(dir.path(), {}, io);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with("write " + (dir.path() / ".state.json.").string())) << failed.error();
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
        EXPECT_EQ(read_update_state(dir.path()), s);
    }

    // A folder removed while the program runs is made again.
    fs::path gone = dir.path() / "gone" / "updates";
    // Neither "gone" nor "updates" exists, so the write has to create both levels.
    EXPECT_TRUE(write_update_state(gone, s));
}

TEST(UpdateStateChanges, StrikesRetryAndPruning) {
    UpdateState s;
    EXPECT_EQ(record_strike(s, "1.0.0", "no_health", true, 100), 1u);
    EXPECT_EQ(s.failures.at("1.0.0"), (Failure{1, 100, "no_health", true}));
    // A further strike adds to the count but replaces time, reason and unverified, so the record
    // describes only the latest failure.
    EXPECT_EQ(record_strike(s, "1.0.0", "hung", false, 200), 2u);
    EXPECT_EQ(s.failures.at("1.0.0"), (Failure{2, 200, "hung", false}));

    using K = VersionRetry::Kind;
    const std::uint64_t T = 1'000'000;
    const std::uint64_t top = UINT64_MAX;
    struct Row {
        std::uint32_t strikes;
        std::uint64_t last, now;
        VersionRetry want;
    };
    // The strikes choose the wait: 3,600,000 ms for 0, 86,400,000 ms for 1, and no retry for 2
    // however late it is. The wait's end is inclusive: one millisecond before it gives At, the
    // moment itself gives Now. In the last row top - 5 plus a day would wrap round to 86,399,994;
    // the sum must stop at the largest value instead.
    const Row rows[] = {
        {0, T, T + 3'599'999, {K::At, T + 3'600'000}}, {0, T, T + 3'600'000, {K::Now, 0}},
        {1, T, T, {K::At, T + 86'400'000}},            {1, T, T + 86'400'000, {K::Now, 0}},
        {2, 0, top, {K::Never, 0}},                    {1, top - 5, 0, {K::At, top}},
    };
    for (const Row& row : rows) {
        UpdateState r;
        r.failures["2.0.0"] = Failure{row.strikes, row.last, "x", false};
        EXPECT_EQ(failed_version_retry(r, "2.0.0", row.now), row.want) << row.strikes << " " << row.now;
    }
    // A version without a failure record gets the default answer.
    EXPECT_EQ(failed_version_retry(UpdateState{}, "2.0.0", 0), VersionRetry{});
    EXPECT_EQ(version_retry_text({K::At, 5}), "At(5)");
    EXPECT_EQ(version_retry_text({K::Never, 0}), "Never");

    UpdateState p;
    // Covers a pre-release of the bound, the bound itself, a key that is no version, and 10.0.0,
    // which sorts before 2.0.0 as text but is newer.
    for (const char* key : {"1.9.0", "2.0.0-beta.1", "2.0.0", "latest", "2.0.1", "10.0.0"}) p.failures[key] = {};
    auto removed = prune_failures_up_to(p, *version::parse_semver("2.0.0"));
    // The bound is inclusive, and 2.0.0-beta.1 precedes 2.0.0, so both go. "latest" does not parse
    // as a version and is dropped as well. The result is in the map's byte order.
    EXPECT_EQ(removed, (std::vector<std::string>{"1.9.0", "2.0.0", "2.0.0-beta.1", "latest"}));
    std::vector<std::string> kept;
    for (const auto& [k, v] : p.failures) kept.push_back(k);
    EXPECT_EQ(kept, (std::vector<std::string>{"10.0.0", "2.0.1"}));

    EXPECT_EQ(attempt_text(std::optional<Attempt>{}), "None");
    // The path has one backslash; the log form escapes it, so it prints as two.
    EXPECT_EQ(attempt_text(Attempt{"1", "2", "C:\\h.exe", "b", "x", "y", 9}),
              "Attempt { from: \"1\", to: \"2\", exe: \"C:\\\\h.exe\", backup: \"b\", backup_sha256: \"x\", "
              "new_sha256: \"y\", started_at_ms: 9 }");
}

TEST(UpdateStateChanges, TheOwnersRetryAndARecordedFailureRewriteTheFile) {
    platform::TempDir dir;
    log::ScopedCapture logs;
    ASSERT_TRUE(record_update_failure(dir.path(), "1.4.0", "prepare_failed", 1000));
    ASSERT_TRUE(record_update_failure(dir.path(), "1.4.0", "swap_failed", 2000));
    // Each call reads the file, adds its strike and writes it back, so the second call finds the
    // first one's count and ends at 2.
    EXPECT_EQ(read_update_state(dir.path())->failures.at("1.4.0"), (Failure{2, 2000, "swap_failed", false}));
    EXPECT_EQ(logs->count("updates: failure recorded"), 2u);

    ASSERT_TRUE(forget_failed_version(dir.path(), "1.4.0"));
    EXPECT_TRUE(read_update_state(dir.path())->failures.empty());
    auto cleared = logs->find("halvern_app_lib::updater::task",
                              "updates: the owner retries a version that failed; its record is cleared");
    ASSERT_EQ(cleared.size(), 1u);
    // The line reports the count the record had before it was cleared.
    EXPECT_EQ(cleared[0].field_text("strikes"), "2");
    // Forgetting a version that has no record succeeds without logging, so the count below stays
    // at 1.
    ASSERT_TRUE(forget_failed_version(dir.path(), "9.9.9"));
    EXPECT_EQ(logs->count("updates: the owner retries a version that failed; its record is cleared"), 1u);

    // A damaged file is started over by the next change, with a warning.
    put(dir.path() / "state.json", "{\"failures\": {\"1.0.0\": {\"strikes\": \"x\"}}, \"keep\": 1}");
    ASSERT_TRUE(record_update_failure(dir.path(), "1.0.0", "exe_unknown", 7));
    EXPECT_EQ(logs->containing("; starting state.json over").size(), 1u);
    // Nothing is carried over from the damaged file: the strikes begin again at 1 and the unknown
    // member "keep" is gone.
    EXPECT_EQ(read_update_state(dir.path())->failures.at("1.0.0").strikes, 1u);
    EXPECT_EQ(text_of(dir.path() / "state.json").find("keep"), std::string::npos);
}

TEST(LastCheckFile, LatestIsLeftOutWhenAbsentAndTheReaderTakesItsForms) {
    platform::TempDir dir;
    auto none = read_last_check(dir.path());
    // The result has two levels: the read itself succeeded, and the optional inside it is empty
    // because there is no file.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(write_last_check(dir.path(), LastCheck{1700, "0.1.0", std::nullopt, true}));
    EXPECT_EQ(text_of(dir.path() / "check.json"), "{\n  \"at_ms\": 1700,\n  \"version\": \"0.1.0\",\n  \"up_to_date\": true\n}");
    ASSERT_TRUE(write_last_check(dir.path(), LastCheck{1800, "0.1.0", "0.2.0", false}));
    EXPECT_EQ(text_of(dir.path() / "check.json"),
              "{\n  \"at_ms\": 1800,\n  \"version\": \"0.1.0\",\n  \"latest\": \"0.2.0\",\n  \"up_to_date\": false\n}");
    EXPECT_EQ(last_check_text(LastCheck{1, "0.1.0", "0.2.0", false}),
              "LastCheck { at_ms: 1, version: \"0.1.0\", latest: Some(\"0.2.0\"), up_to_date: false }");
    EXPECT_EQ(last_check_text(std::optional<LastCheck>{}), "None");

    struct Row {
        const char* text;
        std::optional<LastCheck> want;
        const char* error_part;
    };
    const Row rows[] = {
        {"{\"at_ms\": 1, \"version\": \"v\", \"latest\": null, \"up_to_date\": true, \"newer\": {}}",
         LastCheck{1, "v", std::nullopt, true}, ""},
        {"[1, \"v\", \"w\", false]", LastCheck{1, "v", "w", false}, ""},
        {"[1, \"v\"]", std::nullopt, "struct LastCheck with 4 elements"},
        {"{\"at_ms\": 1,\n \"version\": \"v\"}", std::nullopt, "missing field `up_to_date` at line 2 column"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        put(dir.path() / "check.json", row.text);
        auto read = read_last_check(dir.path());
        if (row.want) {
            // Checks both levels before the double dereference below; the message tells an absent
            // record from a failed read.
            ASSERT_TRUE(read && *read) << (read ? "none" : read.error());
            EXPECT_EQ(**read, *row.want);
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(row.error_part), std::string::npos) << read.error();
        }
    }
}

TEST(HealthFile, MissingUnreadableAndARecordAreToldApart) {
    platform::TempDir dir;
    EXPECT_TRUE(std::holds_alternative<HealthMissing>(read_health(dir.path())));
    ASSERT_TRUE(write_health(dir.path(), Health{"1.2.0", 42, 5, std::nullopt, 7}));
    // The missing beat is written as null and keeps its place, so the file shows all five members
    // whichever times are set.
    EXPECT_EQ(text_of(dir.path() / "health.json"),
              "{\n  \"version\": \"1.2.0\",\n  \"pid\": 42,\n  \"healthy_at_ms\": 5,\n  \"beat_at_ms\": null,\n"
              "  \"quit_at_ms\": 7\n}");
    EXPECT_EQ(std::get<Health>(read_health(dir.path())), (Health{"1.2.0", 42, 5, std::nullopt, 7}));

    struct Row {
        const char* text;
        std::optional<Health> want;
        const char* error_part;
    };
    // Members may come in any order, and times left out read as none. An empty file counts as
    // unreadable, not as missing. The last pid is 2^32, one past what its 32 bits hold.
    const Row rows[] = {
        {"{\"pid\": 1, \"version\": \"v\"}", Health{"v", 1, {}, {}, {}}, ""},
        {"{\"version\": \"v\", \"pid\": 1, \"other\": [true]}", Health{"v", 1, {}, {}, {}}, ""},
        {"", std::nullopt, "EOF"},
        {"{\"pid\": 1}", std::nullopt, "missing field `version`"},
        {"{\"version\": \"v\", \"pid\": 1, \"pid\": 2}", std::nullopt, "duplicate field `pid`"},
        {"{\"version\": \"v\", \"pid\": 1} {}", std::nullopt, "trailing"},
        {"{\"version\": \"v\", \"pid\": 4294967296}", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        put(dir.path() / "health.json", row.text);
        auto read = read_health(dir.path());
        if (row.want) {
            // std::get throws if the read gave another alternative, so a record wrongly refused
            // fails the test here.
            EXPECT_EQ(std::get<Health>(read), *row.want);
        } else {
            ASSERT_TRUE(std::holds_alternative<HealthUnreadable>(read));
            const std::string& why = std::get<HealthUnreadable>(read).why;
            EXPECT_TRUE(why.starts_with("parse ")) << why;
            EXPECT_NE(why.find(row.error_part), std::string::npos) << why;
        }
    }
}

}  // namespace
}  // namespace halvern::app::updater
