// What a file system has by default where the machine's does it its own
// way: the tests' file systems, which keep no names another user changes.

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/time.hpp"
#include "platform/files.hpp"

namespace halvern::platform {

namespace {

// The record read whole once by its path, and its status asked beside.
class ReadByPath final : public OpenedRecord {
public:
    ReadByPath(FileSystem& files, fs::path path, FileStatus status, std::string bytes)
        : files_(files), path_(std::move(path)), status_(status), bytes_(std::move(bytes)) {}

    const FileStatus& status() const override { return status_; }
    FileResult<std::string> read(std::size_t limit) override { return bytes_.substr(0, limit); }
    FileResult<std::string> read_last(std::size_t count) override {
        return bytes_.substr(bytes_.size() - std::min(count, bytes_.size()));
    }
    FileResult<std::size_t> read_into(std::uint64_t offset, std::span<char> into) override {
        if (offset >= bytes_.size()) return std::size_t{0};
        return bytes_.copy(into.data(), into.size(), static_cast<std::size_t>(offset));
    }
    FileResult<void> set_mode(unsigned mode_bits) override {
        auto set = files_.set_mode(path_, mode_bits);
        if (set) status_.mode_bits = mode_bits & 07777;
        return set;
    }

private:
    FileSystem& files_;
    fs::path path_;
    FileStatus status_;
    std::string bytes_;
};

}  // namespace

FileResult<std::unique_ptr<OpenedRecord>> FileSystem::open_record(const fs::path& path) {
    auto bytes = read(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto st = status(path);
    if (!st) return std::unexpected(st.error());
    return std::unique_ptr<OpenedRecord>(std::make_unique<ReadByPath>(*this, path, *st, std::move(*bytes)));
}

FileResult<std::optional<fs::path>> FileSystem::set_aside(const fs::path& path) {
    const auto now = base::unix_ms_now();
    for (int attempt = 0; attempt < 8; ++attempt) {
        const fs::path aside = fmt::format("{}.in-the-way-{}-{}-{}", path.string(), now, ::getpid(), attempt);
        auto moved = rename_no_replace(path, aside);
        if (moved) return std::optional<fs::path>(aside);
        if (moved.error().kind == FileErrorKind::NotFound) return std::optional<fs::path>();  // gone meanwhile
        if (moved.error().kind != FileErrorKind::AlreadyExists) return std::unexpected(moved.error());
    }
    return std::unexpected(file_error_from_errno(EEXIST));
}

}  // namespace halvern::platform
