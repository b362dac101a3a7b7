#pragma once

#include <cstdio>
#include <mutex>

#include "base/log/line_format.hpp"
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

}  // namespace halvern::log
