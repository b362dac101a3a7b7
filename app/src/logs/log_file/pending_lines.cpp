#include "app/src/logs/log_file/pending_lines.hpp"

#include <algorithm>

namespace halvern::app::log_file {

WrittenLines write_pending(platform::WritableFile& file, PendingLines& pending, WriteFailures& failures) {
    WrittenLines written;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pending.bytes.data());
    std::size_t at = 0;         // bytes the file has taken, or skipped after a failure
    std::size_t line = 0;       // the first line not yet counted
    std::size_t line_start = 0;
    auto count_whole = [&] {
        while (line < pending.ends.size() && pending.ends[line] <= at) {
            ++written.lines;
            written.bytes += pending.ends[line] - line_start;
            line_start = pending.ends[line];
            ++line;
        }
    };
    while (at < pending.bytes.size()) {
        auto n = file.write_some(std::span(bytes + at, pending.bytes.size() - at));
        if (n && *n > 0) {
            at += *n;
            count_whole();
            continue;
        }
        // The line under `at` is lost, the part already written included
        // (it stays in the file, cut short); the next line is tried.
        note_write_failure(failures, n ? std::string("a write made no progress") : n.error().display());
        at = pending.ends[line];
        line_start = at;
        ++line;
    }
    pending.clear();
    return written;
}

void fail_pending(PendingLines& pending, WriteFailures& failures, const std::string& error) {
    for (std::size_t i = 0; i < pending.ends.size(); ++i) note_write_failure(failures, error);
    pending.clear();
}

}  // namespace halvern::app::log_file
