/*
 * Builds the helper's log lines and appends them to a size-limited file. A message is stamped,
 * flattened to one line and handed to the append step, which looks at the file, moves it aside if
 * the line would not fit, then opens, writes and closes it. No handle is kept between calls, so
 * each line stands on its own and a failure costs only that line.
 */
#include "game-helper/record/log_file.hpp"

#include <fmt/format.h>

#include "game-helper/record/filetime.hpp"
#include "platform/files.hpp"
#include "platform/own_log_file.hpp"

namespace halvern::game_helper {

namespace {

LogFile log_file(const std::filesystem::path& folder, const char* name) {
    return {folder / fmt::format("{}.log", name), folder / fmt::format("{}.1.log", name), name, kLogSizeLimit};
}

}  // namespace

std::string_view log_level_word(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
    }
    // Reached only by a value outside the enum, so a line still gets a word.
    return "INFO";
}

void helper_log(const HelperLog& log, LogLevel level, std::string_view message) {
    // The stamp is the time of the call, read before anything else.
    const auto& clock = log.clock ? *log.clock : base::system_clock();
    auto stamp = filetime_from_unix_ms(clock.wall_unix_ms());
    (void)append_log_line(log, log_line_text(stamp, log_level_word(level), log.name, message));
}

LogFile setup_log_file(const std::filesystem::path& folder) { return log_file(folder, "setup"); }
LogFile helper_log_file(const std::filesystem::path& folder) { return log_file(folder, "helper"); }

std::string log_line_text(std::uint64_t filetime, std::string_view level_word, std::string_view name,
                          std::string_view message) {
    std::string flat;
    flat.reserve(message.size());
    // Each CR and LF is replaced separately, so a "\r\n" pair becomes two separators.
    for (char c : message) {
        if (c == '\r' || c == '\n') flat += " | ";
        else flat += c;
    }
    return fmt::format("{} {} {}: {}\n", format_filetime(filetime), level_word, name, flat);
}

bool append_log_line(const LogFile& log, std::string_view line) {
    auto& files = platform::real_files();
    // With the default limit, a file of 1,048,500 bytes takes a 76-byte line and stays, while a
    // 77-byte line rotates it first. An empty file stays even when the line alone is over the
    // limit.
    auto st = files.status(log.path);
    if (!st) return false;
    // Only a file of its own is rotated; anything else at the name is
    // replaced by a fresh file below.
    if (st->exists && st->is_regular && !st->is_symlink && st->names == 1 && st->size > 0 &&
        st->size + line.size() > log.size_limit) {
        if (!files.rename(log.path, log.rotated_path)) return false;
    }
    auto opened = platform::open_own_log_file(files, log.path);
    if (!opened) return false;
    // The note about the replaced file goes in ahead of the caller's line. Its own failure is
    // ignored; the result speaks for the line alone.
    if (opened->replaced) {
        const std::string note = log_line_text(filetime_from_unix_ms(base::system_clock().wall_unix_ms()),
                                               log_level_word(LogLevel::Warn), log.name,
                                               platform::fresh_log_file_note(log.path, *opened->replaced));
        (void)opened->file->write(note);
    }
    return opened->file->write(line) && opened->file->close();
}

}  // namespace halvern::game_helper
