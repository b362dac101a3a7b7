#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "platform/durable.hpp"
#include "platform/env.hpp"
#include "platform/instance_gate.hpp"
#include "platform/own_log_file.hpp"
#include "platform/refused_record.hpp"
#include "platform/testing/plants.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::platform {
namespace {

TEST(Files, WriteRenameReadListRemove) {
    TempDir dir;
    auto& files = real_files();
    auto tmp = dir.path() / "a.tmp";
    auto f = files.create(tmp, CreateMode::Exclusive);
    ASSERT_TRUE(f.has_value()) << f.error().display();
    ASSERT_TRUE((*f)->write("hello").has_value());
    ASSERT_TRUE((*f)->flush().has_value());
    ASSERT_TRUE((*f)->close().has_value());
    struct stat st {};
    ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(files.create(tmp, CreateMode::Exclusive).error().kind, FileErrorKind::AlreadyExists);
    ASSERT_TRUE(files.rename(tmp, dir.path() / "a.json").has_value());
    EXPECT_EQ(files.read(dir.path() / "a.json").value(), "hello");
    EXPECT_EQ(files.read(tmp).error().kind, FileErrorKind::NotFound);

    auto listing = files.list(dir.path());
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->size(), 1u);
    EXPECT_EQ(listing->front().name, "a.json");
    EXPECT_EQ(listing->front().status.size, 5u);
    EXPECT_FALSE(files.status(dir.path() / "missing").value().exists);
    ASSERT_TRUE(files.remove(dir.path() / "a.json").has_value());
    EXPECT_TRUE(files.list(dir.path())->empty());
}

// Whatever the process's umask lets through, what the file system makes is
// its user's alone; folders that exist keep their mode.
TEST(Files, WhatIsMadeIsPrivate) {
    TempDir dir;
    auto& files = real_files();
    const mode_t old_mask = ::umask(0);
    ASSERT_EQ(::mkdir((dir.path() / "kept").c_str(), 0755), 0);
    auto made = files.create_directories(dir.path() / "kept" / "a" / "b");
    auto again = files.create_directories(dir.path() / "kept" / "a" / "b");
    auto written = write_flushed(files, dir.path() / "kept" / "a" / "f", "x", CreateMode::Truncate);
    auto copied = files.copy_file(dir.path() / "kept" / "a" / "f", dir.path() / "kept" / "a" / "g");
    ::umask(old_mask);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    ASSERT_TRUE(again.has_value()) << again.error().display();
    ASSERT_TRUE(written.has_value()) << written.error().display();
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    const struct {
        const char* path;
        unsigned mode;
    } rows[] = {{"kept", 0755}, {"kept/a", 0700}, {"kept/a/b", 0700}, {"kept/a/f", 0600}, {"kept/a/g", 0600}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(files.status(dir.path() / row.path).value().mode_bits, row.mode);
    }
    // A file in the way is no folder.
    EXPECT_EQ(files.create_directories(dir.path() / "kept" / "a" / "f").error().kind, FileErrorKind::AlreadyExists);
}

TEST(Files, BoundedReadLinkAndExclusiveCopy) {
    TempDir dir;
    auto& files = real_files();
    auto a = dir.path() / "a";
    ASSERT_TRUE(write_flushed(files, a, "0123456789", CreateMode::Exclusive).has_value());
    EXPECT_EQ(files.read_at_most(a, 4).value(), "0123");
    EXPECT_EQ(files.read_at_most(a, 11).value(), "0123456789");
    EXPECT_EQ(files.read_at_most(dir.path() / "none", 4).error().kind, FileErrorKind::NotFound);

    ASSERT_TRUE(files.hard_link(a, dir.path() / "b").has_value());
    // A second name is made, but a file with two names is no record to read.
    EXPECT_EQ(files.read(dir.path() / "b").error().kind, FileErrorKind::NotOwnFile);
    EXPECT_EQ(std::filesystem::hard_link_count(a), 2u);
    EXPECT_EQ(files.hard_link(a, dir.path() / "b").error().kind, FileErrorKind::AlreadyExists);

    ASSERT_TRUE(files.copy_file(a, dir.path() / "c").has_value());
    EXPECT_EQ(files.read(dir.path() / "c").value(), "0123456789");
    EXPECT_EQ(files.copy_file(a, dir.path() / "c").error().kind, FileErrorKind::AlreadyExists);
    // A file that tells no size is copied whole all the same.
    ASSERT_TRUE(files.copy_file("/proc/self/cmdline", dir.path() / "told").has_value());
    EXPECT_EQ(files.read(dir.path() / "told").value(), files.read("/proc/self/cmdline").value());
    EXPECT_FALSE(files.read(dir.path() / "told").value().empty());
    EXPECT_EQ(files.copy_file(dir.path() / "none", dir.path() / "d").error().kind, FileErrorKind::NotFound);
    EXPECT_FALSE(files.status(dir.path() / "d").value().exists);
}

TEST(FaultyFiles, LinkCopyAndRemoveFaults) {
    TempDir dir;
    FaultyFiles files;
    auto a = dir.path() / "a";
    ASSERT_TRUE(write_flushed(files, a, "x", CreateMode::Exclusive).has_value());
    files.refuse_link_as_existing("l1", 1);
    files.fail_link("l2", 1, "no links here");
    files.fail_copy("c1", 1);
    files.fail_remove("a", 1);
    EXPECT_EQ(files.hard_link(a, dir.path() / "l1").error().kind, FileErrorKind::AlreadyExists);
    EXPECT_FALSE(files.status(dir.path() / "l1").value().exists);
    auto l2 = files.hard_link(a, dir.path() / "l2");
    EXPECT_EQ(l2.error().kind, FileErrorKind::Other);
    EXPECT_EQ(l2.error().display(), "no links here");
    EXPECT_EQ(files.copy_file(a, dir.path() / "c1").error().display(), "copy failed");
    EXPECT_FALSE(files.remove(a).has_value());
    // Each fault is used up (the copy first: a file with a second name is
    // no longer read as a record).
    EXPECT_TRUE(files.copy_file(a, dir.path() / "c1").has_value());
    EXPECT_TRUE(files.hard_link(a, dir.path() / "l1").has_value());
    EXPECT_TRUE(files.remove(a).has_value());
}

TEST(Files, RenameNoReplaceKeepsAnExistingTarget) {
    TempDir dir;
    auto& files = real_files();
    auto write = [&](const char* name, const char* text) {
        auto f = files.create(dir.path() / name, CreateMode::Truncate);
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE((*f)->write(text).has_value());
        ASSERT_TRUE((*f)->close().has_value());
    };
    write("new.tmp", "new");
    write("identity.json", "old");
    auto r = files.rename_no_replace(dir.path() / "new.tmp", dir.path() / "identity.json");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FileErrorKind::AlreadyExists);
    EXPECT_EQ(files.read(dir.path() / "identity.json").value(), "old");
    ASSERT_TRUE(files.rename_no_replace(dir.path() / "new.tmp", dir.path() / "other.json").has_value());
    EXPECT_EQ(files.read(dir.path() / "other.json").value(), "new");
    EXPECT_FALSE(files.status(dir.path() / "new.tmp").value().exists);
}

// No mode writes through what another put at the name: a link to a file
// elsewhere, a second name of one, a link to where no file is yet, a pipe.
// Truncate and Append refuse them before a byte is emptied or written,
// Exclusive finds the name taken, and Fresh removes the name (only the
// name) and makes the file new; the file elsewhere stays byte for byte.
TEST(Files, NoModeWritesThroughWhatIsPlantedAtTheName) {
    enum class Plant { Symlink, HardLink, DanglingSymlink, Pipe };
    struct Case {
        const char* name;
        Plant plant;
        CreateMode mode;
        std::optional<FileErrorKind> refused;  // none: written
    };
    const std::vector<Case> cases{
        {"link, emptied", Plant::Symlink, CreateMode::Truncate, FileErrorKind::NotOwnFile},
        {"second name, emptied", Plant::HardLink, CreateMode::Truncate, FileErrorKind::NotOwnFile},
        {"dangling link, emptied", Plant::DanglingSymlink, CreateMode::Truncate, FileErrorKind::NotOwnFile},
        {"pipe, emptied", Plant::Pipe, CreateMode::Truncate, FileErrorKind::NotOwnFile},
        {"link, appended", Plant::Symlink, CreateMode::Append, FileErrorKind::NotOwnFile},
        {"second name, appended", Plant::HardLink, CreateMode::Append, FileErrorKind::NotOwnFile},
        {"dangling link, appended", Plant::DanglingSymlink, CreateMode::Append, FileErrorKind::NotOwnFile},
        {"link, exclusive", Plant::Symlink, CreateMode::Exclusive, FileErrorKind::AlreadyExists},
        {"second name, exclusive", Plant::HardLink, CreateMode::Exclusive, FileErrorKind::AlreadyExists},
        {"dangling link, exclusive", Plant::DanglingSymlink, CreateMode::Exclusive, FileErrorKind::AlreadyExists},
        {"link, fresh", Plant::Symlink, CreateMode::Fresh, std::nullopt},
        {"second name, fresh", Plant::HardLink, CreateMode::Fresh, std::nullopt},
        {"dangling link, fresh", Plant::DanglingSymlink, CreateMode::Fresh, std::nullopt},
        {"pipe, fresh", Plant::Pipe, CreateMode::Fresh, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto elsewhere = dir.path() / "elsewhere";
        const auto owners = elsewhere / "owners-file";
        const auto none_yet = elsewhere / "none-yet";
        write_text(owners, "the owner's own\n");
        const auto name = dir.path() / "records" / "r.json.tmp";
        std::filesystem::create_directories(name.parent_path());
        switch (c.plant) {
            case Plant::Symlink: std::filesystem::create_symlink(owners, name); break;
            case Plant::HardLink: std::filesystem::create_hard_link(owners, name); break;
            case Plant::DanglingSymlink: std::filesystem::create_symlink(none_yet, name); break;
            case Plant::Pipe: ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
        }
        auto& files = real_files();
        auto made = files.create(name, c.mode);
        if (c.refused) {
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(made.error().kind, *c.refused) << made.error().display();
        } else {
            ASSERT_TRUE(made.has_value()) << made.error().display();
            ASSERT_TRUE((*made)->write("new").has_value());
            ASSERT_TRUE((*made)->close().has_value());
            struct stat st {};
            ASSERT_EQ(::lstat(name.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(read_text(name), "new");
        }
        EXPECT_EQ(read_text(owners), "the owner's own\n");
        EXPECT_FALSE(std::filesystem::exists(none_yet));
    }
    // A file of its own is emptied and appended to as ever.
    TempDir dir;
    const auto own = dir.path() / "own.log";
    write_text(own, "old\n");
    auto appended = real_files().create(own, CreateMode::Append);
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    ASSERT_TRUE((*appended)->write("more\n").has_value());
    appended->reset();
    EXPECT_EQ(read_text(own), "old\nmore\n");
    auto emptied = real_files().create(own, CreateMode::Truncate);
    ASSERT_TRUE(emptied.has_value()) << emptied.error().display();
    ASSERT_TRUE((*emptied)->write("new").has_value());
    emptied->reset();
    EXPECT_EQ(read_text(own), "new");
}

// What a curious user can plant at a record's name, read by each of the
// file layer's readers: a link to a file of the owner's elsewhere, a second
// name of it, a link to where nothing is, another user's file (made by a
// second uid where the test runs as root, and through the seam that reads
// as another user everywhere), a pipe no one writes to, a folder, another
// user's folder with a file in it, a Unix socket (which cannot be opened
// at all). No read blocks, none is taken as the record, the message says
// what stood there, and the file elsewhere keeps its bytes and its mode; a
// file of its own reads as ever, through the opening handed to its reader
// too, with what the opening saw.
TEST(Files, ARecordIsReadOnlyFromAFileOfItsOwn) {
    using plants::Plant;
    struct Case {
        const char* name;
        std::optional<Plant> plant;  // none: a file of its own, read
    };
    const std::vector<Case> cases{
        {"a file of its own is read", std::nullopt},
        {"a link to the owner's file elsewhere is not followed", Plant::Symlink},
        {"a second name of the owner's file is refused", Plant::HardLink},
        {"a link to nothing is refused as a link", Plant::DanglingSymlink},
        {"another user's file, as the seam reads it, is refused", Plant::OthersFile},
        {"another user's file, made by a second uid, is refused", Plant::OthersFileBySecondUid},
        {"a pipe with no writer is refused at once", Plant::Pipe},
        {"a folder is refused", Plant::Folder},
        {"another user's folder with a file in it is refused", Plant::OthersFolderWithFile},
        {"a socket, which no opening opens, is refused as what it is", Plant::Socket},
    };
    enum class Reader { Whole, AtMost, Last, Opened };
    const std::vector<std::pair<const char*, Reader>> readers{
        {"whole", Reader::Whole}, {"at most", Reader::AtMost}, {"last", Reader::Last}, {"opened", Reader::Opened}};
    std::unique_ptr<FileSystem> seam;
    for (const auto& c : cases) {
        for (const auto& [reader_name, reader] : readers) {
            SCOPED_TRACE(fmt::format("{} ({})", c.name, reader_name));
            TempDir dir;
            const auto elsewhere = dir.path() / "elsewhere";
            const auto owners = elsewhere / "owners-file";
            write_text(owners, "the owner's own\n");
            ASSERT_EQ(::chmod(owners.c_str(), 0644), 0);
            const auto name = dir.path() / "records" / "r.json";
            std::filesystem::create_directories(name.parent_path());
            ASSERT_EQ(::chmod(name.parent_path().c_str(), 0777), 0);
            if (!c.plant) {
                write_text(name, "the record\n");
            } else if (!plants::plant_at(*c.plant, name, owners, "another user's key\n")) {
                GTEST_SKIP() << "a second uid needs root; the seam's row covers it";
            }
            FileSystem& files = c.plant ? plants::files_for(*c.plant, seam) : real_files();
            auto read = std::async(std::launch::async, [&]() -> FileResult<std::string> {
                switch (reader) {
                    case Reader::Whole: return files.read(name);
                    case Reader::AtMost: return files.read_at_most(name, 1024);
                    case Reader::Last: return files.read_last(name, 1024);
                    case Reader::Opened: {
                        auto opened = files.open_record(name);
                        if (!opened) return std::unexpected(opened.error());
                        const FileStatus seen = (*opened)->status();
                        if (!seen.is_regular || seen.names != 1 || seen.size != 11 || seen.of_another_user) {
                            return std::string("the opening saw another file");
                        }
                        return (*opened)->read(1024);
                    }
                }
                return std::string();
            });
            if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                // Let the stuck reader go before the row fails.
                int w = ::open(name.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) ::close(w);
                ADD_FAILURE() << "the read blocked";
            }
            auto got = read.get();
            if (!c.plant) {
                ASSERT_TRUE(got.has_value()) << got.error().display();
                EXPECT_EQ(*got, "the record\n");
            } else {
                ASSERT_FALSE(got.has_value()) << *got;
                EXPECT_EQ(got.error().kind, FileErrorKind::NotOwnFile);
                EXPECT_EQ(got.error().display(), plants::read_refusal(*c.plant));
            }
            EXPECT_EQ(read_text(owners), "the owner's own\n");
            EXPECT_EQ(std::filesystem::status(owners).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms(0644));
        }
    }
}

// What a record's reader was refused is freed for the record's writer: a
// link, a socket, another user's file removed as a name (what a link named
// stays as it was), a folder, another user's with a file in it, moved
// aside whole. Each is said once, under the target of the record's owner,
// a target known only at run time (gone once the call returned).
TEST(Files, WhatStoodAtARefusedRecordIsFreedAndSaidUnderItsOwnersTarget) {
    using plants::Plant;
    ASSERT_TRUE(claim_instance().has_value());  // the freeing runs at once
    struct Row {
        const char* name;
        Plant plant;
        const char* target;
        const char* who;
        const char* how;
    };
    const Row rows[] = {
        {"a link is removed as a name", Plant::Symlink, "halvern_core::run_state", "run state",
         "; the name is removed, and what it named is left as it was"},
        {"another user's folder with a file in it is moved aside whole", Plant::OthersFolderWithFile,
         "halvern_core::agent_events", "agent events", "; it is moved aside to r1.json.in-the-way-"},
        {"a socket is removed as a name", Plant::Socket, "halvern_app_lib::access_cache", "access cache",
         "; the name is removed, and what it named is left as it was"},
    };
    TempDir dir;
    const auto owners = dir.path() / "elsewhere" / "owners-file";
    write_text(owners, "the owner's own\n");
    log::ScopedCapture cap;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = fmt::format("r{}.json", n++);
        const auto at = dir.path() / file;
        ASSERT_TRUE(plants::plant_at(row.plant, at, owners, "theirs\n"));
        auto refused = real_files().read(at);
        ASSERT_FALSE(refused.has_value());
        {
            const std::string target = row.target;  // made here, gone after the call
            remove_refused_record(real_files(), at, refused.error(), target, row.who);
        }
        const auto said = cap->containing(fmt::format("{}: {} was no file of this user's ({}){}", row.who, file,
                                                      plants::read_refusal(row.plant), row.how));
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].target, row.target);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at))) << "the name is not freed";
    }
    EXPECT_EQ(read_text(owners), "the owner's own\n");
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().filename().string().starts_with("r1.json.in-the-way-")) kept = read_text(e.path() / "theirs") == "theirs\n";
    }
    EXPECT_TRUE(kept) << "the folder is not kept aside as it was";
}

// A folder at a fixed temporary's name (another user's, made where the data
// folder was left open) is moved aside: the temporary is made and the
// record written; what the folder held stays as it was.
TEST(Files, AFolderAtAFixedTemporaryIsMovedAside) {
    TempDir dir;
    const auto record = dir.path() / "run_state.json";
    const auto tmp = dir.path() / "run_state.json.tmp";
    std::filesystem::create_directory(tmp);
    write_text(tmp / "kept", "theirs\n");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first write" : "the write after");
        auto written = write_flushed(real_files(), tmp, "{\"run\":1}", CreateMode::Fresh);
        ASSERT_TRUE(written.has_value()) << written.error().display();
        auto renamed = rename_durably(real_files(), tmp, record);
        ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
        EXPECT_EQ(read_text(record), "{\"run\":1}");
        EXPECT_FALSE(std::filesystem::exists(tmp));
    }
    int asides = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const auto n = e.path().filename().string();
        if (n.starts_with("run_state.json.tmp.in-the-way-")) {
            ++asides;
            EXPECT_EQ(read_text(e.path() / "kept"), "theirs\n");
        }
    }
    EXPECT_EQ(asides, 1);
}

// A log file is appended to while it is its own; a second name of another
// file (or a link) at its name gets a fresh file in its place, and says so.
TEST(Files, ALogFileNotItsOwnIsStartedAfresh) {
    TempDir dir;
    const auto owners = dir.path() / "owners-file";
    write_text(owners, "the owner's own\n");
    const auto log = dir.path() / "logs" / "system.log";
    std::filesystem::create_directories(log.parent_path());
    std::filesystem::create_hard_link(owners, log);
    auto opened = open_own_log_file(real_files(), log);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ASSERT_TRUE(opened->replaced.has_value());
    EXPECT_EQ(*opened->replaced, "a file with 2 names, never written through");
    EXPECT_EQ(fresh_log_file_note(log, *opened->replaced),
              "system.log was not a file of its own (a file with 2 names, never written through); a fresh one is "
              "started in its place, and the file it named is left as it was");
    ASSERT_TRUE(opened->file->write("a line\n").has_value());
    opened->file.reset();
    EXPECT_EQ(read_text(owners), "the owner's own\n");
    EXPECT_EQ(read_text(log), "a line\n");

    auto again = open_own_log_file(real_files(), log);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_FALSE(again->replaced.has_value());
    ASSERT_TRUE(again->file->write("the next\n").has_value());
    again->file.reset();
    EXPECT_EQ(read_text(log), "a line\nthe next\n");
}

// A tail whose read fails (the disk answers an error: the read is made to
// fail with EIO, in a process of its own) is an error, never a shorter
// tail that a reader would take as the file's end.
TEST(Files, AFailedReadOfATailIsAnError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const auto log = dir.path() / "system.log";
    write_text(log, "a line\nthe last line\n");
    auto read_with_failing_disk = [&] {
        auto opened = real_files().open_record(log);
        if (!opened) std::_Exit(2);
        // From here every pread fails as a failing disk's does.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pread64, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program {static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            std::_Exit(3);
        }
        auto tail = (*opened)->read_last(9);
        const bool an_error = !tail && tail.error().display() == "read: Input/output error";
        std::_Exit(an_error ? 0 : 1);
    };
    EXPECT_EXIT(read_with_failing_disk(), ::testing::ExitedWithCode(0), "");
    auto tail = real_files().read_last(log, 9);
    ASSERT_TRUE(tail.has_value()) << tail.error().display();
    EXPECT_EQ(*tail, "ast line\n");
}

TEST(Files, SymlinkIsReportedAsLink) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "real");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    auto s = real_files().status(dir.path() / "link");
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->is_symlink);
    EXPECT_TRUE(s->is_directory);
}

TEST(FaultyFiles, ScriptedFaults) {
    TempDir dir;
    FaultyFiles files;
    files.hold_rename("config.json", 2);
    files.fail_flush("config", 1);
    files.fail_list("", 1);
    int hooked = 0;
    files.on_flush("slow", [&] { ++hooked; });

    auto f = files.create(dir.path() / "config.tmp", CreateMode::Truncate);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE((*f)->write("x").has_value());
    EXPECT_FALSE((*f)->flush().has_value());
    EXPECT_TRUE((*f)->flush().has_value());
    ASSERT_TRUE((*f)->close().has_value());

    auto target = dir.path() / "config.json";
    EXPECT_EQ(files.rename(dir.path() / "config.tmp", target).error().kind, FileErrorKind::Held);
    EXPECT_EQ(files.rename(dir.path() / "config.tmp", target).error().kind, FileErrorKind::Held);
    EXPECT_TRUE(files.rename(dir.path() / "config.tmp", target).has_value());
    EXPECT_EQ(files.renames_refused(), 2);

    EXPECT_FALSE(files.list(dir.path()).has_value());
    EXPECT_TRUE(files.list(dir.path()).has_value());

    auto slow = files.create(dir.path() / "slow.txt", CreateMode::Truncate);
    ASSERT_TRUE((*slow)->flush().has_value());
    EXPECT_EQ(hooked, 1);
}

TEST(FaultyFiles, LimitedSpaceWritesWhatFits) {
    TempDir dir;
    FaultyFiles files;
    files.limit_space("", 5);
    auto f = files.create(dir.path() / "a", CreateMode::Truncate);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE((*f)->write("abc").has_value());
    auto full = (*f)->write("defg");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().error.code(), std::error_code(ENOSPC, std::system_category()));
    EXPECT_FALSE((*f)->write("h").has_value());
    ASSERT_TRUE((*f)->close().has_value());
    EXPECT_EQ(files.read(dir.path() / "a").value(), "abcde");
}

// A record replaced durably: its data reaches the disk before the rename,
// its folder after it. A folder that cannot be flushed leaves the record in
// place, with a warning.
TEST(Durable, DataBeforeTheRenameFolderAfterIt) {
    TempDir dir;
    FaultyFiles files;
    auto tmp = dir.path() / "r.tmp";
    auto target = dir.path() / "r.json";
    ASSERT_TRUE(write_flushed(files, tmp, "one", CreateMode::Fresh).has_value());
    ASSERT_TRUE(rename_durably(files, tmp, target).has_value());
    EXPECT_EQ(files.operations(), (std::vector<std::string>{"flush " + tmp.string(),
                                                            "rename " + tmp.string() + " " + target.string(),
                                                            "flush folder " + dir.path().string()}));

    ASSERT_TRUE(write_flushed(files, tmp, "two", CreateMode::Fresh).has_value());
    EXPECT_EQ(rename_durably(files, tmp, target, Overwrite::Never).error().kind, FileErrorKind::AlreadyExists);
    files.fail_flush_folder("", 1, "I/O error");
    log::ScopedCapture cap;
    ASSERT_TRUE(rename_durably(files, tmp, target).has_value());
    EXPECT_EQ(files.read(target).value(), "two");
    EXPECT_EQ(cap->find(log::Level::Warn, "files: " + target.string() +
                                              " is in place, but its folder was not flushed to the disk (I/O error); a "
                                              "power cut soon may bring the old file back")
                  .size(),
              1u);

    files.fail_flush("r.tmp", 1, "disk full");
    EXPECT_FALSE(write_flushed(files, tmp, "three", CreateMode::Fresh).has_value());
    // The machine's own folders flush.
    EXPECT_TRUE(real_files().flush_folder(dir.path()).has_value());
}

// The one whole-record writer: whatever step fails, the record stays as it
// was and no temporary file is left; only a held target is told apart, and
// a temporary file that cannot be removed is said under the caller's name.
TEST(ReplaceRecord, AnyFailedStepKeepsTheRecordAndLeavesNoTemporary) {
    struct Case {
        const char* step;
        std::function<void(FaultyFiles&)> fault;
        const char* starts;
        bool held;
    };
    const std::vector<Case> cases{
        {"create", [](FaultyFiles& f) { f.fail_create(".r.json.", 1); }, "write ", false},
        {"write", [](FaultyFiles& f) { f.fail_write(".r.json.", 1); }, "write ", false},
        {"flush", [](FaultyFiles& f) { f.fail_flush(".r.json.", 1); }, "write ", false},
        {"held", [](FaultyFiles& f) { f.hold_rename("r.json", 1); }, "rename ", true},
    };
    for (auto folder : {RecordFolder::ByPath, RecordFolder::HeldNoLink}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.step);
            SCOPED_TRACE(folder == RecordFolder::ByPath ? "by path" : "held");
            TempDir dir;
            FaultyFiles files;
            ReplaceSeams seams;
            seams.folder = folder;
            const auto target = dir.path() / "r.json";
            ASSERT_TRUE(replace_record(files, target, "old", seams).has_value());
            c.fault(files);
            auto r = replace_record(files, target, "new", seams);
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().display().starts_with(c.starts + (dir.path() / ".r.json.").string()))
                << r.error().display();
            EXPECT_EQ(r.error().held, c.held);
            EXPECT_EQ(files.read(target).value(), "old");
            auto left = files.list(dir.path()).value();
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].name, "r.json");
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }

    TempDir dir;
    FaultyFiles files;
    files.fail_flush(".r.json.", 1, "flush refused");
    files.fail_remove(".r.json.", 1, "remove refused");
    log::ScopedCapture cap;
    ReplaceSeams seams;
    seams.log_target = "halvern::records";
    seams.who = "records";
    ASSERT_FALSE(replace_record(files, dir.path() / "r.json", "new", seams).has_value());
    auto kept = cap->find("halvern::records", "records: temporary file not removed: remove refused");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].level, log::Level::Warn);
    EXPECT_EQ(kept[0].field_text("why"), "not written");
}

// What a record others read and a folder others may write in ask for: the
// mode kept, the steps on the disk in order, and no link followed, neither
// at the temporary's name (another is drawn) nor at the folder's.
TEST(ReplaceRecord, AskedModeAndHeldFolderFollowNoLink) {
    TempDir dir;
    FaultyFiles files;
    const auto elsewhere = dir.path() / "elsewhere";
    ASSERT_TRUE(files.create_directories(elsewhere).has_value());
    const auto folder = dir.path() / "records";
    ASSERT_TRUE(files.create_directories(folder).has_value());
    const auto target = folder / "r.json";
    base::SeededRandom drawn(3);
    const std::string taken = ".r.json." + base::uuid_v4(drawn).value() + ".tmp";
    std::filesystem::create_symlink(elsewhere / "planted", folder / taken);

    base::SeededRandom random(3);
    ReplaceSeams seams;
    seams.random = &random;
    seams.file_mode = 0644;
    seams.folder = RecordFolder::HeldNoLink;
    ASSERT_TRUE(replace_record(files, target, "new", seams).has_value());
    EXPECT_EQ(files.read(target).value(), "new");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "planted")) << "the link at the first name drawn not followed";
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto ops = files.operations();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_TRUE(ops[0].starts_with("flush " + (folder / ".r.json.").string())) << ops[0];
    EXPECT_TRUE(ops[1].starts_with("rename " + (folder / ".r.json.").string())) << ops[1];
    EXPECT_TRUE(ops[1].ends_with(" " + target.string())) << ops[1];
    EXPECT_EQ(ops[2], "flush folder " + folder.string());

    const auto linked = dir.path() / "linked";
    std::filesystem::create_symlink(elsewhere, linked);
    auto refused = replace_record(files, linked / "r.json", "new", seams);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().display().starts_with("write " + (linked / "r.json").string())) << refused.error().display();
    EXPECT_FALSE(refused.error().held);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "r.json"));
    seams.folder = RecordFolder::ByPath;
    ASSERT_TRUE(replace_record(files, linked / "r.json", "new", seams).has_value()) << "followed when not asked";
    EXPECT_EQ(files.read(elsewhere / "r.json").value(), "new");
}

// What a crash cut short beside a record goes where the record is first
// read in this process, whether a read or a write of it comes first: a
// temporary two minutes old (or dated in the future) goes, a fresh one (a
// running copy's write) and other records' stay; a launch that may be
// handed to a running instance removes them only once it is the instance.
TEST(ReplaceRecord, CrashedTemporariesGoWhereTheRecordIsFirstRead) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool held;
        // The record's first use in this process.
        std::function<void(FileSystem&, const std::filesystem::path&)> first;
    };
    const RecordOwner owner{"halvern::records", "records"};
    const std::vector<Case> cases{
        {"read", false, [&](FileSystem& files, const auto& path) { clear_on_first_read(files, path, owner); }},
        {"written", false,
         [](FileSystem& files, const auto& path) { ASSERT_TRUE(replace_record(files, path, "new").has_value()); }},
        {"read while writes wait", true,
         [&](FileSystem& files, const auto& path) { clear_on_first_read(files, path, owner); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FaultyFiles files;
        const auto target = dir.path() / "r.json";
        write_text(target, "old");
        const auto now = std::filesystem::file_time_type::clock::now();
        const auto left_at = [&](const std::string& name, std::filesystem::file_time_type::duration age) {
            write_text(dir.path() / name, "cut short");
            std::filesystem::last_write_time(dir.path() / name, now - age);
        };
        left_at(".r.json.11111111-1111-4111-8111-111111111111.tmp", 2min);
        left_at(".r.json.22222222-2222-4222-8222-222222222222.tmp", -1h);
        left_at(".r.json.33333333-3333-4333-8333-333333333333.tmp", 5s);
        left_at(".other.json.44444444-4444-4444-8444-444444444444.tmp", 2min);
        const std::vector<std::string> kept{".other.json.44444444-4444-4444-8444-444444444444.tmp",
                                            ".r.json.33333333-3333-4333-8333-333333333333.tmp", "r.json"};
        const auto names = [&] {
            std::vector<std::string> out;
            for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
            std::sort(out.begin(), out.end());
            return out;
        };
        if (c.held) hold_writes_until_instance();
        c.first(files, target);
        if (c.held) {
            EXPECT_EQ(names().size(), 5u) << "removed before this launch is the instance";
            ASSERT_TRUE(claim_instance().has_value());
        }
        EXPECT_EQ(names(), kept);
    }
}

// A writer of its own with fixed names clears them by the same rule: its
// two-minute-old temporary goes, its fresh one and another record's stay.
TEST(ReplaceRecord, AWriterOfFixedNamesClearsItsOwnCrashedTemporaries) {
    using namespace std::chrono_literals;
    TempDir dir;
    const auto now = std::filesystem::file_time_type::clock::now();
    const auto left_at = [&](const std::string& name, std::filesystem::file_time_type::duration age) {
        write_text(dir.path() / name, "cut short");
        std::filesystem::last_write_time(dir.path() / name, now - age);
    };
    left_at("r.json.tmp", 2min);
    left_at("r.json.panic.tmp", 5s);
    left_at("other.json.tmp", 2min);
    static constexpr std::string_view kSuffixes[] = {".tmp", ".panic.tmp"};
    clear_on_first_read(real_files(), dir.path() / "r.json", RecordOwner{"halvern::records", "records", nullptr, kSuffixes});
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other.json.tmp", "r.json.panic.tmp"}));
}

TEST(Environment, KnownFoldersFallBackToXdg) {
    FakeEnvironment env{{"HOME", "/home/u"}};
    EXPECT_EQ(roaming_app_data(env), std::filesystem::path("/home/u/.config"));
    EXPECT_EQ(local_app_data(env), std::filesystem::path("/home/u/.local/share"));
    env.set("XDG_CONFIG_HOME", "conf");  // relative: not a base directory
    EXPECT_EQ(roaming_app_data(env), std::filesystem::path("/home/u/.config"));
    env.set("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(roaming_app_data(env), std::filesystem::path("/x/conf"));
    env.set("APPDATA", "/w/roaming");
    env.set("LOCALAPPDATA", "/w/local");
    EXPECT_EQ(roaming_app_data(env), std::filesystem::path("/w/roaming"));
    EXPECT_EQ(local_app_data(env), std::filesystem::path("/w/local"));

    FakeEnvironment bare;
    EXPECT_FALSE(roaming_app_data(bare).has_value());
    EXPECT_FALSE(computer_name(bare).has_value());
    bare.set_host_name("box");
    EXPECT_EQ(computer_name(bare), "box");
    bare.set("COMPUTERNAME", "  PC\t ");
    EXPECT_EQ(computer_name(bare), "  PC\t ");
    EXPECT_TRUE(system_environment().host_name().has_value());
}

}  // namespace
}  // namespace halvern::platform
