#include "base/log/line_format.hpp"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "base/quote.hpp"

namespace halvern::log {

namespace {

bool needs_quotes(std::string_view s) {
    if (s.empty() || base::has_controls(s)) return true;
    for (char c : s) {
        if (c == ' ' || c == '"' || c == '=') return true;
    }
    return false;
}

void append_text_value(std::string& out, std::string_view s) {
    if (needs_quotes(s)) {
        base::append_quoted(out, s);
    } else {
        out += s;
    }
}

void append_value(std::string& out, const FieldValue& value) {
    struct Visitor {
        std::string& out;
        void operator()(const std::string& s) const { append_text_value(out, s); }
        void operator()(std::int64_t v) const { append(fmt::format_int(v)); }
        void operator()(std::uint64_t v) const { append(fmt::format_int(v)); }
        void operator()(bool v) const { out += v ? "true" : "false"; }
        void operator()(double v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
        void operator()(std::chrono::milliseconds v) const { append(fmt::format_int(v.count())); }
        void append(const fmt::format_int& digits) const { out.append(digits.data(), digits.size()); }
    };
    std::visit(Visitor{out}, value);
}

std::int64_t floor_second(std::int64_t unix_ms) { return unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000; }

}  // namespace

std::string_view upper_level_name(Level level) {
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

std::string format_utc_ms(std::int64_t unix_ms) {
    std::string out;
    UtcMsStamp stamp;
    stamp.append(out, unix_ms);
    return out;
}

void UtcMsStamp::append(std::string& out, std::int64_t unix_ms) {
    const std::int64_t second = floor_second(unix_ms);
    if (second != second_) {
        std::time_t t = static_cast<std::time_t>(second);
        std::tm tm{};
        gmtime_r(&t, &tm);
        prefix_.clear();
        fmt::format_to(std::back_inserter(prefix_), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        second_ = second;
    }
    const auto ms = static_cast<int>(unix_ms - second * 1000);
    out += prefix_;
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
    out += 'Z';
}

void append_line_head(std::string& out, UtcMsStamp& stamp, std::int64_t unix_ms, Level level, std::string_view target) {
    stamp.append(out, unix_ms);
    out += ' ';
    const std::string_view name = upper_level_name(level);
    out += name;
    out.append(name.size() < 5 ? 5 - name.size() : 0, ' ');
    out += ' ';
    out += target;
    out += ": ";
}

void append_line_message(std::string& out, std::string_view message) {
    // A message may carry text from outside (an error that echoes a peer's
    // value): its control characters are escaped as a field's are, so that it
    // stays on its one line.
    if (base::has_controls(message)) {
        base::append_escaped_controls(out, message);
    } else {
        out += message;
    }
}

void append_line_field(std::string& out, std::string_view name, const FieldValue& value) {
    out += ' ';
    out += name;
    out += '=';
    append_value(out, value);
}

void append_line_text_field(std::string& out, std::string_view name, std::string_view text) {
    out += ' ';
    out += name;
    out += '=';
    append_text_value(out, text);
}

void append_line_body(std::string& out, const Record& r) {
    append_line_message(out, r.message);
    for (const auto& f : r.fields) append_line_field(out, f.name, f.value);
}

std::string format_line(const Record& r) {
    std::string line;
    UtcMsStamp stamp;
    append_line_head(line, stamp, r.wall_unix_ms, r.level, r.target);
    append_line_body(line, r);
    return line;
}

}  // namespace halvern::log
