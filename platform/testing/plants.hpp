#pragma once
// For tests of what a curious local user can put at a record's name, where
// the data folder was left open: each plant, made at a name, and the words
// the file layer's reading says of it. Another user's file is made by a
// second uid where the test runs as root, and read through the file
// layer's seam (`files_of_user`) anywhere: a file the test made is then
// another user's.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "platform/local_socket.hpp"
#include "platform/record_reading.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::platform::plants {

enum class Plant {
    Symlink,                // a link to the owner's file elsewhere
    HardLink,               // a second name of the owner's file
    DanglingSymlink,        // a link to where no file is yet
    OthersFile,             // a regular file, another user's as the seam reads
    OthersFileBySecondUid,  // a regular file chowned to a second uid (root only)
    Pipe,                   // a fifo no one writes to
    Folder,
    OthersFolderWithFile,   // a folder holding a file, both a second uid's where the test runs as root
    Socket,                 // a Unix socket, a second uid's where the test runs as root
};

// The user whose files the plants of another user's are.
inline unsigned other_uid() { return ::geteuid() == 65534 ? 65533 : 65534; }

// The file system a reader of `plant` reads through: the seam for another
// user's file as the seam reads it, else the machine's.
inline FileSystem& files_for(Plant plant, std::unique_ptr<FileSystem>& seam) {
    if (plant != Plant::OthersFile) return real_files();
    if (!seam) seam = files_of_user(other_uid());
    return *seam;
}

// Makes `plant` at `at` (its folder exists); links name `owners`, a file
// of another user's holds `theirs`. False where this plant cannot be made
// here (a second uid without root).
[[nodiscard]] inline bool plant_at(Plant plant, const std::filesystem::path& at, const std::filesystem::path& owners,
                                   const std::string& theirs) {
    namespace fs = std::filesystem;
    switch (plant) {
        case Plant::Symlink: fs::create_symlink(owners, at); return true;
        case Plant::HardLink: fs::create_hard_link(owners, at); return true;
        case Plant::DanglingSymlink: fs::create_symlink(owners.parent_path() / "none-yet", at); return true;
        case Plant::OthersFile: write_text(at, theirs); return true;
        case Plant::OthersFileBySecondUid:
            if (::geteuid() != 0) return false;
            write_text(at, theirs);
            return ::chown(at.c_str(), other_uid(), other_uid()) == 0;
        case Plant::Pipe: return ::mkfifo(at.c_str(), 0666) == 0;
        case Plant::Folder: return fs::create_directories(at);
        case Plant::OthersFolderWithFile:
            write_text(at / "theirs", theirs);
            return ::geteuid() != 0 || (::chown(at.c_str(), other_uid(), other_uid()) == 0 &&
                                        ::chown((at / "theirs").c_str(), other_uid(), other_uid()) == 0);
        case Plant::Socket: {
            // Bound and closed: the socket file stays, and nothing answers.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const bool bound = fd >= 0 && bind_local_socket(fd, at).has_value();
            if (fd >= 0) ::close(fd);
            return bound && (::geteuid() != 0 || ::lchown(at.c_str(), other_uid(), other_uid()) == 0);
        }
    }
    return false;
}

// Whether what `plant` left at a name was a folder, moved aside whole.
inline bool is_folder(Plant plant) { return plant == Plant::Folder || plant == Plant::OthersFolderWithFile; }

// What the file layer's reading says stood at the name.
inline std::string read_refusal(Plant plant) {
    switch (plant) {
        case Plant::Symlink:
        case Plant::DanglingSymlink: return "a link stands at the name, never read as the record";
        case Plant::HardLink: return "a file with 2 names stands at the name, never read as the record";
        // Through the seam, the file the test made is another user's: its
        // owner is this process's user.
        case Plant::OthersFile:
            return fmt::format("another user's file (uid {}) stands at the name, never read as the record", ::geteuid());
        case Plant::OthersFileBySecondUid:
            return fmt::format("another user's file (uid {}) stands at the name, never read as the record", other_uid());
        case Plant::Pipe: return "a pipe stands at the name, never read as the record";
        case Plant::Folder:
        case Plant::OthersFolderWithFile: return "a folder stands at the name, never read as the record";
        case Plant::Socket: return "a socket stands at the name, never read as the record";
    }
    return {};
}

}  // namespace halvern::platform::plants
