#pragma once

#include <cstdio>
#include <mutex>

#include "base/log/sink.hpp"

namespace halvern::log {

// One line a record on stderr; coloured levels on a terminal unless NO_COLOR
// is set to a non-empty value.
class StderrSink final : public Sink {
public:
    StderrSink();
    void write(const Record& record) override;
    void flush() override;

private:
    std::mutex mutex_;
    bool color_;
};

// Whether the level words are coloured: on a terminal, unless `no_color` (the
// value of NO_COLOR, null when unset) is non-empty.
[[nodiscard]] bool colour_wanted(const char* no_color, bool terminal);

// "2026-12-15T20:15:10.123Z" for Unix milliseconds.
[[nodiscard]] std::string format_utc_ms(std::int64_t unix_ms);

// The line without colour and without a line break:
// "<time> <LEVEL> <target>: <message> name=value name2="text with spaces"".
[[nodiscard]] std::string format_line(const Record& record);

}  // namespace halvern::log
