/*
 * Checks how the limits' record is kept on disk: its exact JSON, what the reader takes or refuses,
 * and how a write replaces the file. The format tests work on strings alone. The folder tests use
 * a temporary directory and a file layer that can be told to fail one step and that lists its
 * flushes and renames. The rule behind them is that a new record goes to a temporary name and is
 * renamed into place, so the path holds a whole record, old or new, even when the writer is
 * killed.
 */
#include "app/src/diagnostics/auto/limits_record.hpp"

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "platform/files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

// Puts something in each list and leaves the format at its default, so that a lost field shows in
// a comparison.
LimiterRecord sample() {
    LimiterRecord r;
    r.sent = {{"stall", 1'734'170'000'000}};
    r.attempts = {1'734'169'990'000};
    r.skipped = {{"offline", 2}};
    return r;
}

TEST(LimitsRecordFormat, WritesCompactlyInFieldOrder) {
    EXPECT_EQ(encode_limits_record(sample()),
              R"({"format":0,"sent":[{"at":1734170000000,"trigger":"stall"}],"attempts":[1734169990000],)"
              R"("skipped":{"offline":2}})");
    LimiterRecord r;
    r.format = 7;
    // Skipped names come out in the map's byte order and not in this one: the quote sorts before
    // the letters, then "crash", then "stall". The quotes in the name must be escaped or the text
    // would not read back.
    r.skipped = {{"stall", 1}, {"crash", 3}, {"\"q\"", 1}};
    EXPECT_EQ(encode_limits_record(r), R"({"format":7,"sent":[],"attempts":[],"skipped":{"\"q\"":1,"crash":3,"stall":1}})");
    EXPECT_EQ(decode_limits_record(encode_limits_record(r)), r);
}

// Objects may leave out top-level fields and carry unknown ones, but a mark needs both its time
// and its trigger. Repeated names are refused, for the top-level fields and for the skipped map
// alike.
TEST(LimitsRecordFormat, ReadsByTheReadingRules) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // Numbers must be plain integers that fit their field: 4,294,967,295 is the highest skip count
    // and 18,446,744,073,709,551,615 the highest time, and one more of either is refused instead
    // of wrapping. A record may also be an array in field order; there a fifth element is an
    // error, as it has no name to be skipped by.
    const Case cases[] = {
        {"{}", true},
        {R"( {"servers":[1,{"x":null}],"format":7} )", true},
        {R"([0,[[1734170000000,"stall"]],[1734169990000],{"offline":2}])", true},
        {R"({"sent":[{"at":5,"trigger":"other","extra":1}]})", true},
        {R"({"attempts":[18446744073709551615],"skipped":{"a":4294967295}})", true},
        {"", false},
        {"   ", false},
        {"[]x", false},
        {R"({"sent":[{"at":5}]})", false},
        {R"({"sent":[{"trigger":"stall"}]})", false},
        {R"({"format":0,"format":0})", false},
        {R"({"skipped":{"a":1,"a":2}})", false},
        {R"({"format":-1})", false},
        {R"({"format":4294967296})", false},
        {R"({"format":1.0})", false},
        {R"({"attempts":[1e3]})", false},
        {R"({"attempts":["1"]})", false},
        {R"({"attempts":null})", false},
        {R"({"skipped":{"a":4294967296}})", false},
        {R"({"attempts":[18446744073709551616]})", false},
        {"[1,[],[],{},5]", false},
        {"7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_limits_record(c.text).has_value(), c.ok);
    }
    auto arrays = decode_limits_record(R"([0,[[1734170000000,"stall"]],[1734169990000],{"offline":2}])");
    ASSERT_TRUE(arrays);
    EXPECT_EQ(*arrays, sample());
    // A format other than 0 is no reason to refuse the text; the number is kept as read.
    auto other = decode_limits_record(R"({"servers":[1],"format":7})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->format, 7u);
}

// The path is built from dir, so dir has to stay declared before it: members are initialised in
// order of declaration.
struct RecordFolder : ::testing::Test {
    platform::TempDir dir;
    std::filesystem::path path = dir.path() / "diag_auto.json";
    platform::FaultyFiles files;

    // Goes round the faulty layer, so preparing a file neither uses up a fault nor adds to the
    // list of operations.
    void put(const std::string& bytes) {
        auto f = platform::real_files().create(path, platform::CreateMode::Truncate);
        ASSERT_TRUE(f);
        ASSERT_TRUE((*f)->write(bytes));
        ASSERT_TRUE((*f)->close());
    }
    std::string on_disk() { return platform::real_files().read(path).value_or("<none>"); }
};

TEST_F(RecordFolder, ReadsAMissingFileAsNewAndRefusesWhatItCannotTake) {
    log::ScopedCapture logs;
    auto fresh = read_limits_record(files, path);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, LimiterRecord{});
    EXPECT_EQ(logs->count("diagnostics: auto: no limits' record yet; starting empty"), 1u);

    // Spaces behind the value are allowed, so padding changes the size and nothing else. Exactly
    // 65,536 bytes pass, and one more is refused by size.
    std::string padded = "{}";
    padded.resize(kLimitsFileLimit, ' ');
    put(padded);
    EXPECT_TRUE(read_limits_record(files, path));
    put(padded + " ");
    EXPECT_EQ(read_limits_record(files, path).error(), "65537 bytes, over 65536");
    // An empty file is an error, unlike a missing one: only a missing file counts as a new start.
    put("");
    EXPECT_TRUE(read_limits_record(files, path).error().starts_with("garbled: "));

    put(encode_limits_record(sample()));
    ASSERT_TRUE(read_limits_record(files, path));
    const auto read = logs->find(kAutoTarget, "diagnostics: auto: the limits' record read");
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back().field_text("sent"), "1");
    EXPECT_EQ(read.back().field_text("skipped"), R"({"offline": 2})");

    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(read_limits_record(files, path).error(), "not a file");
}

// The file is flushed before the rename so that the name never points at bytes not yet stored, and
// the folder is flushed after it so that the rename itself lasts.
TEST_F(RecordFolder, WritesFlushedBeforeTheRenameAndKeepsTheOldFileOnEveryFault) {
    ASSERT_TRUE(write_limits_file(files, path, sample()));
    ASSERT_TRUE(write_limits_file(files, path, sample()));
    EXPECT_EQ(on_disk(), encode_limits_record(sample()));
    // Each write its own temporary name, flushed before its rename.
    const auto ops = files.operations();
    // Two writes of three operations each; creating and writing are not in the list.
    ASSERT_EQ(ops.size(), 6u);
    std::vector<std::string> temporaries;
    for (std::size_t i = 0; i < ops.size(); i += 3) {
        ASSERT_TRUE(ops[i].starts_with("flush " + (dir.path() / ".diag_auto.json.").string())) << ops[i];
        // Drops the six characters of "flush " to leave the temporary path.
        const std::string tmp = ops[i].substr(6);
        EXPECT_TRUE(tmp.ends_with(".tmp"));
        EXPECT_EQ(ops[i + 1], "rename " + tmp + " " + path.string());
        EXPECT_EQ(ops[i + 2], "flush folder " + dir.path().string());
        temporaries.push_back(tmp);
    }
    EXPECT_NE(temporaries[0], temporaries[1]);

    LimiterRecord changed = sample();
    changed.attempts.push_back(1);
    const std::string before = on_disk();
    // Fails the create, the write, the flush and the rename in turn, once each. Each time the call
    // must report failure, leave the old bytes in place and remove its temporary file, so that the
    // folder holds one entry.
    for (int fault = 0; fault < 4; ++fault) {
        SCOPED_TRACE(fault);
        if (fault == 0) files.fail_create(".diag_auto.json.", 1);
        if (fault == 1) files.fail_write(".diag_auto.json.", 1);
        if (fault == 2) files.fail_flush(".diag_auto.json.", 1);
        if (fault == 3) files.hold_rename("diag_auto.json", 1);
        EXPECT_FALSE(write_limits_file(files, path, changed));
        EXPECT_EQ(on_disk(), before);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary stays";
        EXPECT_EQ(decode_limits_record(on_disk()), sample());
    }
    // The faults are used up by now, so the same record goes through: an earlier failure leaves
    // nothing that blocks a later write.
    ASSERT_TRUE(write_limits_file(files, path, changed));
    EXPECT_EQ(decode_limits_record(on_disk()), changed);

    // A missing folder makes the write fail; it is not created anew.
    std::filesystem::remove_all(dir.path());
    EXPECT_FALSE(write_limits_file(files, path, sample()));
}

// A writer killed at any moment leaves a file that reads, old or new.
TEST_F(RecordFolder, AWriterKilledMidWriteLeavesARecordThatReads) {
    // The path must hold a record before the first kill, so that there is an old one to fall back
    // on.
    ASSERT_TRUE(write_limits_file(platform::real_files(), path, sample()));
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 5; ++round) {
        // The child sends one byte for each finished write, which lets the parent kill it after 1
        // to 40 of them, at a point it does not control within the next.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            LimiterRecord r = sample();
            for (std::uint64_t i = 0;; ++i) {
                // The list grows from 1 to 300 entries and starts over, so successive files differ
                // in length and a mix of two would not parse.
                r.attempts.assign(1 + i % 300, i);
                // Leaves by _exit so that the forked copy does not run the test program's own exit
                // handlers. The codes 2 and 3 tell a failed write from a failed pipe.
                if (!write_limits_file(platform::real_files(), path, r)) _exit(2);
                if (write(ready[1], "w", 1) != 1) _exit(3);
            }
        }
        // With the parent's copy of the write end closed, a child that ends early makes the read
        // below return 0 instead of blocking for good.
        close(ready[1]);
        const int writes = std::uniform_int_distribution<int>(1, 40)(random);
        char byte = 0;
        for (int i = 0; i < writes; ++i) ASSERT_EQ(read(ready[0], &byte, 1), 1);
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the writer is really gone before the file is read.
        waitpid(child, &status, 0);
        close(ready[0]);
        // Proves that the child died by the signal and did not stop by itself on an error.
        EXPECT_TRUE(WIFSIGNALED(status));
        auto back = read_limits_record(platform::real_files(), path);
        EXPECT_TRUE(back) << back.error();
    }
}

}  // namespace
}  // namespace halvern::app::diagnostics::auto_reports
