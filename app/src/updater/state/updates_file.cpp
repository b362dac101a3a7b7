/*
 * Does the parts of reading and writing a record file that do not depend on the record's type. The
 * read side loads the bytes and words the errors for read_updates_file, which has them decoded;
 * the write side times write_steps, which serializes, makes the folder and replaces the file,
 * stopping at the first step that fails.
 */
#include "app/src/updater/state/updates_file.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/src/updater/state/log_target.hpp"
#include "base/log/log.hpp"
#include "platform/durable.hpp"

namespace halvern::app::updater {

namespace detail {

// `bytes` is set only for Read and `error` only for Failed; Missing touches neither.
RawRead read_record_bytes(const fs::path& path, UpdatesIo io, std::string& bytes, std::string& error) {
    // One byte past the limit tells a file that is too long from one that
    // is exactly as long as we take.
    auto read = io.files->read_at_most(path, kMaxRecordBytes + 1);
    if (!read) {
        if (read.error().kind == platform::FileErrorKind::NotFound) return RawRead::Missing;
        error = fmt::format("read {}: {}", path.string(), read.error().display());
        return RawRead::Failed;
    }
    if (read->size() > kMaxRecordBytes) {
        error = fmt::format("read {}: more than {} bytes", path.string(), kMaxRecordBytes);
        return RawRead::Failed;
    }
    bytes = std::move(*read);
    return RawRead::Read;
}

std::string parse_error_text(const fs::path& path, const base::json::JsonError& error) {
    return fmt::format("parse {}: {}", path.string(), error.display());
}

}  // namespace detail

namespace {

std::expected<void, std::string> write_steps(const fs::path& target, const Serializer& serialize,
                                             platform::FileSystem& files) {
    // Serializing comes first, so a record that cannot be turned into text leaves the folder and
    // the old file untouched.
    auto text = serialize();
    if (!text) return std::unexpected(fmt::format("serialize: {}", text.error()));
    const fs::path folder = target.parent_path();
    // An empty `dir` ends here: the target is then a bare name such as "state.json", whose parent
    // path is empty.
    if (folder.empty()) return std::unexpected(fmt::format("{} has no folder", target.string()));
    if (auto made = files.create_directories(folder); !made) {
        return std::unexpected(fmt::format("create {}: {}", folder.string(), made.error().display()));
    }
    if (auto written = platform::replace_record(files, target, *text); !written) {
        return std::unexpected(written.error().display());
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_updates_file(const fs::path& dir, std::string_view name,
                                                    const Serializer& serialize, UpdatesIo io) {
    const base::Instant began = io.clock->now();
    // The measured time includes serializing. A write of 999 ms logs at debug level and one of
    // 1000 ms as a warning; a failure shows there as ok false, while its text goes to the caller.
    auto outcome = write_steps(dir / name, serialize, *io.files);
    const std::uint64_t took_ms = base::whole_ms(io.clock->now() - began);
    if (took_ms >= 1000) {
        HLOG_WARN(kStateTarget, "updates: slow write (the disk stalled?)", {"file", name}, {"took_ms", took_ms},
                  {"ok", outcome.has_value()});
    } else {
        HLOG_DEBUG(kStateTarget, "updates: file written", {"file", name}, {"took_ms", took_ms},
                   {"ok", outcome.has_value()});
    }
    return outcome;
}

}  // namespace halvern::app::updater
