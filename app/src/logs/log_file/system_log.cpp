#include "app/src/logs/log_file/system_log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/src/logs/log_file/own_lines.hpp"
#include "base/saturating.hpp"
#include "platform/instance_gate.hpp"
#include "platform/own_log_file.hpp"

namespace halvern::app::log_file {

namespace {

std::string rotated_name(std::uint32_t k) { return fmt::format("system.{}.log", k); }

// The shift of rotated files, oldest removed; the error's text when it
// failed.
std::optional<std::string> shift_rotated_files(SystemLog& log) {
    platform::FileSystem& files = *log.files;
    const auto& dir = log.logs_dir;
    if (auto removed = files.remove(dir / rotated_name(log.kept));
        !removed && removed.error().kind != platform::FileErrorKind::NotFound) {
        return removed.error().display();
    }
    for (std::uint32_t k = log.kept; k >= 2; --k) {
        auto moved = files.rename(dir / rotated_name(k - 1), dir / rotated_name(k));
        if (!moved && moved.error().kind != platform::FileErrorKind::NotFound) return moved.error().display();
    }
    if (auto moved = files.rename(dir / kSystemLogName, dir / rotated_name(1)); !moved) return moved.error().display();
    return std::nullopt;
}

}  // namespace

platform::FileResult<OpenedLog> open_log_for_append(platform::FileSystem& files, const std::filesystem::path& path,
                                                    const base::Clock& clock) {
    auto file = platform::open_own_log_file(files, path);
    if (!file) return std::unexpected(file.error());
    OpenedLog opened{std::move(file->file), 0};
    // A file started afresh (a launch handed over may do it too: the
    // instance never appends to what is not a file of its own) says why,
    // first.
    if (file->replaced) {
        const std::string note =
            format_log_file_line(log::Level::Warn, "log file: " + platform::fresh_log_file_note(path, *file->replaced), clock);
        if (opened.file->write(note)) opened.size = note.size();
        return opened;
    }
    if (auto st = files.status(path); st && st->exists) opened.size = st->size;
    // A process killed mid-line left the file without its last line feed:
    // what follows starts on a line of its own, not glued to the torn one.
    if (opened.size > 0) {
        if (auto last = files.read_last(path, 1); last && *last != "\n" && opened.file->write("\n")) ++opened.size;
    }
    return opened;
}

void append_system_log(SystemLog& log, std::string_view text) {
    if (!log.file) {
        auto opened = open_log_for_append(*log.files, log.logs_dir / kSystemLogName, *log.clock);
        if (!opened) {
            note_write_failure(log.counters->writer, opened.error().display());
            return;
        }
        log.file = std::move(opened->file);
        log.size = opened->size;
    }
    if (auto written = log.file->write(text); !written) {
        note_write_failure(log.counters->writer, written.error().display());
        return;
    }
    log.size = base::saturating_add<std::uint64_t>(log.size, text.size());
}

namespace {

// Whether a text of `n` bytes goes in without a rotation first, with the
// file at `s` bytes.
// A launch that may be handed to a running instance only appends: the
// files are that instance's to rotate.
bool fits_unrotated(const SystemLog& log, std::uint64_t s, std::uint64_t n) {
    return s == 0 || base::saturating_add<std::uint64_t>(s, n) <= log.max_bytes || s < log.retry_at ||
           platform::writes_held();
}

}  // namespace

void write_held_system_log(SystemLog& log) {
    if (log.held.empty()) return;
    if (!log.file) {
        auto opened = open_log_for_append(*log.files, log.logs_dir / kSystemLogName, *log.clock);
        if (!opened) {
            fail_pending(log.held, log.counters->writer, opened.error().display());
            return;
        }
        log.file = std::move(opened->file);
        log.size = opened->size;
    }
    const WrittenLines written = write_pending(*log.file, log.held, log.counters->writer);
    log.size = base::saturating_add<std::uint64_t>(log.size, written.bytes);
}

void hold_system_log(SystemLog& log, std::string_view text) {
    // A size that counts the held lines as written is never below the one
    // their writing gives, so a text that fits here fits then too.
    if (!fits_unrotated(log, base::saturating_add<std::uint64_t>(log.size, log.held.bytes.size()), text.size())) {
        rotate_system_log(log, text);
        return;
    }
    log.held.add(text);
    if (log.held.full()) write_held_system_log(log);
}

void rotate_system_log(SystemLog& log, std::string_view text) {
    write_held_system_log(log);
    const std::uint64_t s = log.size;
    const std::uint64_t b = log.max_bytes;
    if (fits_unrotated(log, s, text.size())) {
        append_system_log(log, text);
        return;
    }
    log.file.reset();
    const std::uint64_t step = std::max<std::uint64_t>(b / 8, 1);
    if (auto failed = shift_rotated_files(log)) {
        log.retry_at = base::saturating_add(s, step);
        append_system_log(
            log, format_log_file_line(log::Level::Warn,
                                      fmt::format("log file: {} not rotated at {} bytes ({}); it keeps growing, and the "
                                                  "rotation is tried again after {} more bytes",
                                                  kSystemLogName, s, *failed, step),
                                      *log.clock));
    } else {
        log.size = 0;
        log.retry_at = 0;
        append_system_log(
            log, format_log_file_line(log::Level::Info,
                                      fmt::format("log file: {} reached {} bytes (the most is {}) and was rotated: the "
                                                  "lines before this one are in {}, and {} is the oldest kept",
                                                  kSystemLogName, s, b, rotated_name(1), rotated_name(log.kept)),
                                      *log.clock));
    }
    append_system_log(log, text);
}

}  // namespace halvern::app::log_file
