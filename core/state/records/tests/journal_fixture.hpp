#pragma once
// What the journal tests share: a temporary data directory, a manual clock,
// the journal file's lines, and a thread starter that holds the writer's
// body until the test runs it.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "base/time.hpp"
#include "core/state/records/journal/journal.hpp"
#include "core/state/records/journal/writer.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::journal::testing {

inline constexpr std::int64_t kT0 = 1'700'000'000'000;
inline constexpr std::int64_t kDay = 86'400'000;

// Keeps each writer body instead of starting a thread; `run` starts them.
class HeldStarter {
public:
    base::ThreadStarter starter() {
        return [this](std::string, std::function<void()> body) -> base::Result<void> {
            std::lock_guard lock(mutex_);
            bodies_.push_back(std::move(body));
            return {};
        };
    }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return bodies_.size();
    }
    // Runs every held body on its own thread and joins them. Only for
    // bodies that end (the journal was closed).
    void run_all() {
        std::vector<std::function<void()>> bodies;
        {
            std::lock_guard lock(mutex_);
            bodies.swap(bodies_);
        }
        std::vector<std::thread> threads;
        for (auto& b : bodies) threads.emplace_back(b);
        for (auto& t : threads) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> bodies_;
};

class JournalTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_.path() / kFileName; }

    JournalOptions options() { return JournalOptions{nullptr, &clock_, nullptr}; }

    // The file's non-blank lines.
    std::vector<std::string> file_lines() const;
    void write_file(const std::string& text) const;
    // Waits (for the writer, not for a timer) until the writer ended or is
    // idle with nothing queued.
    static void wait_idle(const std::shared_ptr<JournalWriterState>& state);
    // Waits until the writer thread has ended (the journal was closed).
    static void wait_ended(const std::shared_ptr<JournalWriterState>& state);

    static Entry event(std::string id, std::int64_t at, EntryKind kind = EntryKind::Granted) {
        Entry e;
        e.id = std::move(id);
        e.kind = kind;
        e.user = 7;
        e.name = "Anna";
        e.at = at;
        return e;
    }

    platform::TempDir dir_;
    base::ManualClock clock_{kT0};
    log::ScopedCapture cap_;
};

}  // namespace halvern::core::journal::testing
