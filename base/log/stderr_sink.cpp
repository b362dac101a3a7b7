/*
 * Writes each record to stderr as one line, with the level word coloured when the constructor
 * found that colour is wanted.
 */
#include "base/log/stderr_sink.hpp"

#include <unistd.h>

#include <cstdlib>

namespace halvern::log {

namespace {

std::string_view color_of(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    return "";
}

}  // namespace

bool colour_wanted(const char* no_color, bool terminal) { return terminal && (no_color == nullptr || *no_color == '\0'); }

// Decided once, here: a later change to NO_COLOR or a redirected stderr has no effect on this
// sink.
StderrSink::StderrSink() : color_(colour_wanted(std::getenv("NO_COLOR"), isatty(STDERR_FILENO) == 1)) {}

void StderrSink::write(const Record& record) {
    std::string line = format_line(record);
    if (color_) {
        // Colour only the level word, which follows the 24-byte time stamp.
        std::string_view level = upper_level_name(record.level);
        // Bytes 0 to 24 are the stamp and the byte after it; a five-byte level word fills 25 to
        // 29, so the rest resumes at 30.
        line = line.substr(0, 25) + std::string(color_of(record.level)) + std::string(level) + "\x1b[0m" +
               line.substr(25 + level.size());
    }
    line += '\n';
    // Taken only once the line is built, so threads format in parallel and wait just for the
    // write.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void StderrSink::flush() {
    std::lock_guard lock(mutex_);
    std::fflush(stderr);
}

}  // namespace halvern::log
