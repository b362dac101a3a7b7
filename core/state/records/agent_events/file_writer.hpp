#pragma once
// The disk side of the agent-event queue: writes a rendered document to
// `agent_events.json.tmp` (made new, so a link found at the name is never
// written through), flushes it and renames it over `agent_events.json`
// (the durable rule of platform/durable.hpp). A write is
// done in place by the caller, or handed to the writer's own thread
// (`halvern-agent-events`) when the caller must not wait for the disk. Each
// render carries a generation; one older than what is on the disk is never
// written over it.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"

namespace halvern::core::agent_events {

// The log target of the agent-event queue and of its disk side.
inline constexpr const char* kAgentEventsTarget = "halvern_core::agent_events";

// What kills of the writer left beside the queue file: cleared where the
// file is first read or written in this process (`platform::clear_on_first_read`).
void clear_crashed_queue_writes(platform::FileSystem& files, const std::filesystem::path& path);

class QueueFileWriter : public std::enable_shared_from_this<QueueFileWriter> {
public:
    QueueFileWriter(std::filesystem::path path, platform::FileSystem& files, base::ThreadStarter start_thread);

    // Writes now, on the calling thread.
    void write(std::string bytes, std::uint64_t generation, std::string_view what);
    // Leaves the write to the writer thread (a newer hand-off replaces one
    // that has not started); writes in place when no thread can be started.
    void hand_off(std::string bytes, std::uint64_t generation, std::string_view what);
    // Waits until nothing handed off is left, at most `limit`.
    bool wait_idle(base::Duration limit);

private:
    struct Pending {
        std::string bytes;
        std::uint64_t generation;
        std::string what;
    };
    void run();

    const std::filesystem::path path_;
    const std::filesystem::path tmp_;
    platform::FileSystem& files_;
    const base::ThreadStarter start_thread_;

    std::mutex write_mutex_;  // one write at a time; guards the two below
    std::uint64_t written_generation_ = 0;
    bool write_failed_ = false;

    std::mutex mutex_;  // the hand-off
    std::condition_variable cv_;
    std::optional<Pending> pending_;
    bool running_ = false;
};

}  // namespace halvern::core::agent_events
