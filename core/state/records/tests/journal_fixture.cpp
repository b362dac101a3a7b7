/*
 * Gives the journal tests their file helpers and two waits on the state shared with the writer.
 * Both waits check a condition on its queue and fail the test after 20 seconds instead of hanging.
 */
#include "core/state/records/tests/journal_fixture.hpp"
#include "core/state/records/tests/test_files.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

namespace halvern::core::journal::testing {

std::vector<std::string> JournalTest::file_lines() const {
    std::ifstream in(file());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

void JournalTest::write_file(const std::string& text) const { records::testing::write_text(file(), text); }

void JournalTest::wait_idle(const std::shared_ptr<JournalWriterState>& state) {
    bool idle = state->lock().wait_done_for(std::chrono::seconds(20), [](const JournalWriterQueue& q) {
        // An empty queue is not idle while in_progress is set; a writer that is not running counts
        // as done whatever is still queued.
        return !q.running || (q.queue.empty() && !q.in_progress);
    });
    ASSERT_TRUE(idle) << "the writer did not finish";
}

void JournalTest::wait_ended(const std::shared_ptr<JournalWriterState>& state) {
    bool ended = state->lock().wait_done_for(std::chrono::seconds(20),
                                             [](const JournalWriterQueue& q) { return !q.running; });
    ASSERT_TRUE(ended) << "the writer did not end";
}

}  // namespace halvern::core::journal::testing
