#pragma once
// Every target sends the log to a sink that only counts, so that a campaign
// is not slowed by output, while the lines are still built (their formatting
// is code the input reaches). Each line is checked on the way: as the log
// shows it, a record is one line, whatever the input put into it.

#include <atomic>
#include <cstdlib>
#include <memory>

#include "base/log/log.hpp"
#include "base/log/stderr_sink.hpp"

namespace halvern::fuzz {

class CountingSink final : public log::Sink {
public:
    void write(const log::Record& record) override {
        count.fetch_add(1, std::memory_order_relaxed);
        if (log::format_line(record).find_first_of("\r\n") != std::string::npos) std::abort();
    }
    std::atomic<std::uint64_t> count{0};
};

// Installs the sink once, at the most detailed level; call at the top of a
// target.
inline void quiet_log() {
    static const bool installed = [] {
        log::clear_sinks();
        log::add_sink(std::make_shared<CountingSink>());
        log::set_filter(log::Filter(log::Level::Trace));
        return true;
    }();
    (void)installed;
}

}  // namespace halvern::fuzz
