#pragma once
// Files that any process of the user may have written or replaced: opened
// without following a link and without blocking on a FIFO, and taken only
// when they are plain files. Reads are bounded by the caller.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvern::platform {

// Why a file in place was not taken: anything but a regular file, a link
// at its name among them.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

class UntrustedFile {
public:
    // None when the file (or its folder) does not exist; otherwise the
    // system's text, or `kNotRegularFile` (a link at the name too).
    [[nodiscard]] static std::expected<std::optional<UntrustedFile>, std::string> open(const std::filesystem::path& path);

    UntrustedFile(UntrustedFile&& other) noexcept;
    UntrustedFile& operator=(UntrustedFile&& other) noexcept;
    UntrustedFile(const UntrustedFile&) = delete;
    UntrustedFile& operator=(const UntrustedFile&) = delete;
    ~UntrustedFile();

    // The size and the modified time (Unix seconds) when it was opened.
    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] std::int64_t modified_unix_s() const { return modified_s_; }
    // Up to `length` bytes from `offset` (fewer at the file's end).
    [[nodiscard]] std::expected<std::string, std::string> read_at(std::uint64_t offset, std::size_t length) const;
    // One read of up to `into.size()` bytes from `offset` into `into` (an
    // interrupted one retried); how many came, 0 at the file's end. For a
    // reader that streams the file through a buffer of its own.
    [[nodiscard]] std::expected<std::size_t, std::string> read_into(std::uint64_t offset, std::span<char> into) const;

private:
    UntrustedFile(int fd, std::uint64_t size, std::int64_t modified_s) : fd_(fd), size_(size), modified_s_(modified_s) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::int64_t modified_s_ = 0;
};

// The whole file, none when it does not exist; a file over `cap` bytes is
// the error "{size} bytes, over {cap}".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_untrusted_file(
    const std::filesystem::path& path, std::size_t cap);

}  // namespace halvern::platform
