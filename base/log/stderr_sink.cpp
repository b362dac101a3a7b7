#include "base/log/stderr_sink.hpp"

#include "base/quote.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace halvern::log {

namespace {

std::string_view upper_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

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

bool needs_quotes(std::string_view s) {
    if (s.empty() || base::has_controls(s)) return true;
    for (char c : s) {
        if (c == ' ' || c == '"' || c == '=') return true;
    }
    return false;
}

}  // namespace

std::string format_utc_ms(std::int64_t unix_ms) {
    std::int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
    int ms = static_cast<int>(unix_ms - secs * 1000);
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string format_line(const Record& r) {
    // A message may carry text from outside (an error that echoes a peer's
    // value): its control characters are escaped as a field's are, so that it
    // stays on its one line.
    std::string line = fmt::format("{} {:<5} {}: ", format_utc_ms(r.wall_unix_ms), upper_name(r.level), r.target);
    if (base::has_controls(r.message)) {
        line += base::escape_controls(r.message);
    } else {
        line += r.message;
    }
    for (const auto& f : r.fields) {
        line += ' ';
        line += f.name;
        line += '=';
        std::string text = field_text(f.value);
        if (std::holds_alternative<std::string>(f.value) && needs_quotes(text)) {
            line += base::quoted(text);
        } else {
            line += text;
        }
    }
    return line;
}

bool colour_wanted(const char* no_color, bool terminal) { return terminal && (no_color == nullptr || *no_color == '\0'); }

StderrSink::StderrSink() : color_(colour_wanted(std::getenv("NO_COLOR"), isatty(STDERR_FILENO) == 1)) {}

void StderrSink::write(const Record& record) {
    std::string line = format_line(record);
    if (color_) {
        // Colour only the level word, which follows the 24-byte time stamp.
        std::string_view level = upper_name(record.level);
        line = line.substr(0, 25) + std::string(color_of(record.level)) + std::string(level) + "\x1b[0m" +
               line.substr(25 + level.size());
    }
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void StderrSink::flush() {
    std::lock_guard lock(mutex_);
    std::fflush(stderr);
}

}  // namespace halvern::log
