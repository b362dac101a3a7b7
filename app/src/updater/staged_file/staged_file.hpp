#pragma once
// Staging a file that another program reads by path (an installer package,
// a downloaded program). A path can be swapped between the check and the
// use, so the bytes go into a new folder of their own (0700, a random
// name, made exclusively), the copy is closed, set read-only (0400) and
// opened again read-only, its SHA-256 is taken through that descriptor and
// compared with the expected one, and the descriptor stays open until the
// caller is done. Linux has no share mode that denies writers: another user
// can neither reach the folder nor change the copy, but a process of the
// same user still could. `remove_staged_file` undoes it all.
//
// Knows nothing of its callers: they give the folder, the names, the bytes,
// the digest and the words of the messages.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/files.hpp"

namespace halvern::app::staged_file {

inline constexpr std::string_view kTarget = "halvern_app_lib::staged_file";

// An open descriptor; closed when dropped.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { close(); }

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    void close();
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

struct StagedFile {
    // Held in every value `stage_file` returns; absent only in the partial
    // states a failed staging cleans up.
    OpenFile handle;  // read-only
    std::filesystem::path directory;
    std::filesystem::path path;
    // Put in front of every line about this staging; must outlive it (a
    // literal).
    std::string_view label;
    // The copy was made by this staging, so removing it is ours to do.
    bool created = false;
};

struct StageRequest {
    std::filesystem::path base_directory;  // exists; the staging folder goes in it
    std::string_view directory_prefix;     // before the random part of the folder's name
    std::string_view file_name;
    std::span<const std::uint8_t> contents;
    std::string_view expected_sha256;  // 64 hex digits, either case
    std::string_view label;            // a literal, such as "FakerInput installer"
    std::string_view refusal;          // ends the mismatch text
};

// Blocks for the file operations. On failure what it made is removed
// again (as far as the removals succeed) and the failure text returned.
[[nodiscard]] std::expected<StagedFile, std::string> stage_file(const StageRequest& request);

// Closes the descriptor, deletes the copy when this staging made it and
// removes the folder; every failure is a log line.
void remove_staged_file(StagedFile staged);

struct FileDigest {
    std::string sha256;  // upper case
    std::uint64_t bytes = 0;
};

// The SHA-256 of a file by path, read in 64 KiB blocks.
[[nodiscard]] std::expected<FileDigest, std::error_code> hash_open_file(const std::filesystem::path& path);

// The SHA-256 of a file the updater keeps and may run (a backup, a copy of
// it): only a regular file of this user's with one name, opened once by the
// file layer (never through a link, never from another user's file) and
// hashed from that opening; what else stands at the name is refused
// (NotOwnFile), in words, before a byte is read.
[[nodiscard]] std::expected<FileDigest, platform::FileError> hash_own_file(platform::FileSystem& files,
                                                                           const std::filesystem::path& path);

// Two upper-case hex digits a byte, first byte first.
[[nodiscard]] std::string digest_hex(std::span<const std::uint8_t, 32> digest);

// Digest texts compare without regard to the case of ASCII letters.
[[nodiscard]] bool same_digest_text(std::string_view a, std::string_view b);

}  // namespace halvern::app::staged_file
