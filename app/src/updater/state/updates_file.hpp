#pragma once
// The one reader and writer of the updater's JSON files in the updates
// folder. A record is read whole (up to 1 MiB) through the strict decoder;
// it is written pretty-printed to ".{name}.{uuid}.tmp" beside the target,
// its data flushed, renamed over the target and the folder flushed, so a
// reader in any process sees the old record or the new one, and a power
// cut never leaves an empty record behind. One log line per write.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/decode.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"

namespace halvern::app::updater {

namespace fs = std::filesystem;

// The disk and the stopwatch the record files go through; tests hand a
// faulty disk and a manual clock.
struct UpdatesIo {
    platform::FileSystem* files = &platform::real_files();
    const base::Clock* clock = &base::system_clock();
};

inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

namespace detail {
enum class RawRead { Missing, Read, Failed };
// The file's bytes, or "read {}: {}" (also past the size limit).
[[nodiscard]] RawRead read_record_bytes(const fs::path& path, UpdatesIo io, std::string& bytes, std::string& error);
[[nodiscard]] std::string parse_error_text(const fs::path& path, const base::json::JsonError& error);
}  // namespace detail

// The record, none for a missing file, or "read {}: {}" / "parse {}: {}".
template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> read_updates_file(const fs::path& dir, std::string_view name,
                                                                            UpdatesIo io = {}) {
    const fs::path path = dir / name;
    std::string bytes, error;
    switch (detail::read_record_bytes(path, io, bytes, error)) {
        case detail::RawRead::Missing: return std::optional<T>{};
        case detail::RawRead::Failed: return std::unexpected(std::move(error));
        case detail::RawRead::Read: break;
    }
    auto record = base::json::from_str<T>(bytes);
    if (!record) return std::unexpected(detail::parse_error_text(path, record.error()));
    return std::optional<T>(std::move(*record));
}

// The record's JSON text, or why it has none.
using Serializer = std::function<std::expected<std::string, std::string>()>;

// Replaces `dir`/`name` by what `serialize` gives; nothing, or
// "serialize: {}", "{} has no folder", "create {}: {}", "write {}: {}",
// "rename {} to {}: {}".
[[nodiscard]] std::expected<void, std::string> write_updates_file(const fs::path& dir, std::string_view name,
                                                                  const Serializer& serialize, UpdatesIo io = {});

}  // namespace halvern::app::updater
