#pragma once
// Every target sends the log to a sink that only counts, so that a campaign
// is not slowed by output, while the lines are still built (their formatting
// is code the input reaches). Each line is checked on the way: as the log
// shows it, a record is one line, whatever the input put into it. A record
// of printable ASCII only cannot break a line, so only the others are
// formatted for the check: the stamp and layout of every line would
// otherwise cost more than the code under test in the busier targets.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/log/log.hpp"
#include "base/log/stderr_sink.hpp"

namespace halvern::fuzz {

inline bool printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

inline bool plain_record(const log::Record& record) {
    if (!printable_ascii(record.target) || !printable_ascii(record.message)) return false;
    for (const auto& f : record.fields) {
        if (!printable_ascii(f.name)) return false;
        if (const auto* text = std::get_if<std::string>(&f.value); text && !printable_ascii(*text)) return false;
    }
    return true;
}

class CountingSink final : public log::Sink {
public:
    void write(const log::Record& record) override {
        count.fetch_add(1, std::memory_order_relaxed);
        if (plain_record(record)) return;
        if (log::format_line(record).find_first_of("\r\n") != std::string::npos) std::abort();
    }
    std::atomic<std::uint64_t> count{0};
};

// Installs the sink once, at the most detailed level unless the target asks
// for less; call at the top of a target.
inline void quiet_log(log::Level level = log::Level::Trace) {
    static const bool installed = [level] {
        log::clear_sinks();
        log::add_sink(std::make_shared<CountingSink>());
        log::set_filter(log::Filter(level));
        return true;
    }();
    (void)installed;
}

}  // namespace halvern::fuzz
