#pragma once
// entry.json: the memory, across starts, that this PC reaches the backend
// through the RU entry because the configured address failed here. The
// file is read once at start and changed only by its own thread,
// `halvern-entry`, so that no caller ever waits for the disk: callers hand
// it changes through a slot that holds at most one change not yet begun.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "base/json/error.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"

namespace halvern::core::entry {

struct Record {
    std::uint32_t v = 1;
    std::string server_url;  // the configured address, exactly as configured
    std::string prefer = "ru";
    std::uint64_t since_ms = 0;  // when the configured address failed here
    std::string why;

    friend bool operator==(const Record&, const Record&) = default;
};

// Compact JSON, fields in the order above.
[[nodiscard]] std::string serialize_record(const Record& record);
[[nodiscard]] std::expected<Record, base::json::JsonError> parse_record(std::string_view text);

struct Missing {};
struct Unreadable {};
using ReadOutcome = std::variant<Record, Missing, Unreadable>;

// What kills of the record's thread left beside `path` ("entry.json.tmp"):
// cleared where the file is first read or written in this process
// (`platform::clear_on_first_read`).
void clear_crashed_entry_writes(const std::filesystem::path& path, platform::FileSystem& files);

// Reads entry.json once; an unreadable file is logged here and left alone.
[[nodiscard]] ReadOutcome read_entry_record(const std::filesystem::path& path,
                                            platform::FileSystem& files = platform::real_files());

struct Remember {
    Record record;
};
struct Forget {
    std::string why;
};
using EntryChange = std::variant<Remember, Forget>;

// What the writer works with.
struct EntryIo {
    platform::FileSystem* files;
    const base::Clock* clock;
    base::ThreadStarter start_thread;

    [[nodiscard]] static const EntryIo& system();
};

inline constexpr const char* kEntryThreadName = "halvern-entry";

// The state the server entry that owns the file shares with its thread.
class EntryWriter : public std::enable_shared_from_this<EntryWriter> {
public:
    [[nodiscard]] static std::shared_ptr<EntryWriter> create(std::filesystem::path path,
                                                             const EntryIo& io = EntryIo::system());

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Whether the thread runs (or is being started).
    [[nodiscard]] bool thread_running() const;
    // The label of the change the thread is inside, if any.
    [[nodiscard]] std::optional<std::string> change_in_progress() const;

    // Hands a change to the thread and returns at once.
    void queue(EntryChange change);
    // The owner is gone: the thread finishes what is in progress and pending
    // and ends. Never waits.
    void close();

private:
    struct InProgress {
        std::string what;
        base::Instant started;
    };

    EntryWriter(std::filesystem::path path, const EntryIo& io) : path_(std::move(path)), io_(io) {}
    void run();
    void perform(const EntryChange& change, base::Instant start);
    void wake();
    [[nodiscard]] std::int64_t signed_ms_since(base::Instant start) const { return base::to_ms(io_.clock->now() - start); }

    const std::filesystem::path path_;
    const EntryIo io_;
    const std::int64_t slow_ms_ = 1000;

    mutable std::mutex mutex_;
    std::optional<EntryChange> pending_;
    std::optional<InProgress> in_progress_;
    bool thread_running_ = false;
    bool gone_ = false;
    std::atomic<std::uint32_t> wake_{0};
};

inline void queue_entry_change(EntryWriter& writer, EntryChange change) { writer.queue(std::move(change)); }
inline void close_entry_record(EntryWriter& writer) { writer.close(); }

}  // namespace halvern::core::entry
