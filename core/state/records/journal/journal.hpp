#pragma once
// The connection journal: the owner's record of who used this PC and of
// every access or trust event. Memory is the truth; `connections.jsonl`
// gets every change as appended lines through the journal's writer thread,
// and is rewritten whole from memory when it holds too many superseded lines
// or lines could not be written. No operation waits for the disk.
//
// Every operation takes the journal's lock for its whole duration.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/state/records/journal/entry.hpp"
#include "platform/files.hpp"

namespace halvern::core::journal {

class JournalWriterState;

// The log target of the journal, its writer thread and its session records.
inline constexpr const char* kJournalTarget = "halvern_core::journal";

// Entries are kept 90 days and at most 1000; the file is rewritten when it
// holds more than 300 lines beyond the entries in memory.
inline constexpr std::chrono::milliseconds kKeep = std::chrono::days(90);
inline constexpr std::int64_t kKeepDays = 90;
inline constexpr std::size_t kKeepEntries = 1000;
inline constexpr std::uint64_t kRewriteSlack = 300;

inline constexpr const char* kFileName = "connections.jsonl";

// Instants are wall times in Unix milliseconds, as the entries hold them.

// A session whose video is up.
struct OpenSessionEntry {
    Entry entry;                    // kind session, no end
    std::int64_t last_written = 0;  // when its entry was last queued for the file
    std::uint32_t seconds = 0;
    std::uint32_t weak_seconds = 0;
};

// A session entry closed by its peer's own end, whose reason the backend's
// may still replace until the deadline.
struct ReasonWait {
    std::string session;
    std::int64_t deadline = 0;
};

// What the disk side is given; the defaults are the machine's.
struct JournalOptions {
    platform::FileSystem* files = nullptr;
    const base::Clock* clock = nullptr;
    base::ThreadStarter start_thread;
};

// What the journal's lock guards.
struct JournalState {
    std::vector<Entry> entries;  // finished entries, in the order added
    std::vector<OpenSessionEntry> open_sessions;
    std::vector<ReasonWait> waits;
    std::uint64_t lines = 0;  // lines the file is taken to hold
    // Present when the journal has a file, until the journal is closed.
    std::shared_ptr<JournalWriterState> writer;
};

class Journal {
public:
    Journal(std::optional<std::filesystem::path> file, std::int64_t now, const JournalOptions& options);
    // Closing: the writer finishes what is queued, waited for at most 2000 ms
    // (not at all on the async runtime).
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The journal's lock, held for as long as the object lives, and the
    // state it guards. Every step that must run under the lock takes one,
    // so that none can run without it. The writer's lock is taken inside
    // it, never the other way round.
    class Locked {
    public:
        explicit Locked(Journal& journal) : journal_(journal), lock_(journal.mutex_) {}
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        [[nodiscard]] Journal& journal() const { return journal_; }
        [[nodiscard]] JournalState& state() const { return journal_.state_; }

    private:
        Journal& journal_;
        std::lock_guard<std::mutex> lock_;
    };
    [[nodiscard]] Locked lock() { return Locked(*this); }

    // None: the journal lives in memory only for this run.
    [[nodiscard]] const std::optional<std::filesystem::path>& file() const { return file_; }
    [[nodiscard]] platform::FileSystem& files() const { return files_; }
    [[nodiscard]] const base::Clock& clock() const { return clock_; }

    // The time retention measures age against. The wall clock may jump: one
    // reading far in the future would otherwise drop the whole journal. Age
    // is measured by `now`, held to at most a day past the wall time at the
    // opening plus the time the machine has run since (suspends included).
    [[nodiscard]] std::int64_t retention_now(std::int64_t now) const;

private:
    std::mutex mutex_;
    JournalState state_;
    const std::optional<std::filesystem::path> file_;
    platform::FileSystem& files_;
    const base::Clock& clock_;
    const std::int64_t opened_wall_ms_;
    const base::Duration opened_since_boot_;
};

using JournalHandle = std::shared_ptr<Journal>;

struct ReadCounts {
    std::uint64_t lines = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t superseded = 0;
    std::uint64_t closed_at_start = 0;
    std::uint64_t expired = 0;
    std::uint64_t over_limit = 0;
};

// Creates the journal and reads its file (none: memory only for this run).
[[nodiscard]] JournalHandle open_journal(std::optional<std::filesystem::path> file, std::int64_t now,
                                         const JournalOptions& options = {});
// Start-up's call when the data directory could not be had: warns and gives
// a journal in memory only.
[[nodiscard]] JournalHandle open_journal_without_data_dir(const base::Error& why, std::int64_t now,
                                                          const JournalOptions& options = {});
// The reading step of `open_journal`.
ReadCounts read_journal(Journal& journal, std::int64_t now);

// What kills of the writer's rewrites left beside the file
// ("connections.jsonl.tmp"): cleared where the file is first read or
// written in this process (`platform::clear_on_first_read`).
void clear_crashed_journal_writes(platform::FileSystem& files, const std::filesystem::path& file);

// Writes one event entry (queued for the file, then kept in memory).
void append_journal_event(Journal& journal, Entry entry, std::int64_t now);

// Asks for the whole file to be written again from memory.
void request_journal_rewrite(Journal& journal, std::string_view why);

// The journal as the file is to hold it: finished entries, then open ones.
[[nodiscard]] std::vector<Entry> snapshot_journal(Journal& journal);

// What the journal view copies under the lock.
struct JournalView {
    std::vector<Entry> finished;
    std::vector<Entry> open;  // live sessions
};
[[nodiscard]] JournalView read_journal_view(Journal& journal);

// Steps under the journal's lock.
void prune_journal(const Journal::Locked& held, std::int64_t now);
void request_journal_rewrite(const Journal::Locked& held, std::string_view why);
[[nodiscard]] std::vector<Entry> snapshot_journal(const Journal::Locked& held);
// Adds a finished entry after queuing it, then prunes.
void add_finished(const Journal::Locked& held, Entry entry, std::int64_t now);

}  // namespace halvern::core::journal
