#pragma once
// The lines the writer thread holds for one file between taking them from
// the queue and writing them: it writes a file's held lines in one write
// when the queue is empty, before anything else it does with the files
// (opening, closing, rotating, a flush or the end), and whenever they come
// to 64 KiB. So the writer never waits for more lines while it holds any,
// and a kill loses no more than it would lose of a queue that the writer
// had not reached yet.
//
// Each line still counts on its own: one that the file does not take whole
// is one failed write, as if it had been written alone, and the writing
// goes on with the next.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/logs/log_file/work.hpp"
#include "platform/files.hpp"

namespace halvern::app::log_file {

// Held lines are written once they reach this many bytes.
inline constexpr std::size_t kHeldBytes = 64 * 1024;

struct PendingLines {
    std::string bytes;
    std::vector<std::size_t> ends;  // where each line ends in `bytes`

    void add(std::string_view line) {
        bytes += line;
        ends.push_back(bytes.size());
    }
    [[nodiscard]] bool empty() const { return ends.empty(); }
    [[nodiscard]] bool full() const { return bytes.size() >= kHeldBytes; }
    void clear() {
        bytes.clear();
        ends.clear();
    }
};

struct WrittenLines {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;  // of the lines written whole
};

// Writes the held lines to `file` and empties them; each line that did not
// go in whole is noted in `failures`.
WrittenLines write_pending(platform::WritableFile& file, PendingLines& pending, WriteFailures& failures);

// Notes each held line in `failures` with `error` and empties them.
void fail_pending(PendingLines& pending, WriteFailures& failures, const std::string& error);

}  // namespace halvern::app::log_file
