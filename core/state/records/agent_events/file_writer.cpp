#include "core/state/records/agent_events/file_writer.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/durable.hpp"

namespace halvern::core::agent_events {

namespace {
constexpr const char* kThreadName = "halvern-agent-events";
}  // namespace

QueueFileWriter::QueueFileWriter(std::filesystem::path path, platform::FileSystem& files,
                                 base::ThreadStarter start_thread)
    : path_(std::move(path)),
      tmp_(platform::fixed_temporary(path_, platform::kTmpSuffix[0])),
      files_(files),
      start_thread_(start_thread ? std::move(start_thread) : base::detached_thread_starter()) {}

void clear_crashed_queue_writes(platform::FileSystem& files, const std::filesystem::path& path) {
    platform::clear_on_first_read(files, path, platform::RecordOwner{kAgentEventsTarget, "agent events", nullptr,
                                                                     platform::kTmpSuffix});
}

void QueueFileWriter::write(std::string bytes, std::uint64_t generation, std::string_view what) {
    std::lock_guard lock(write_mutex_);
    clear_crashed_queue_writes(files_, path_);
    if (generation <= written_generation_) return;  // a newer render is on the disk already

    auto attempt = [&]() -> std::optional<std::string> {
        if (auto w = platform::write_flushed(files_, tmp_, bytes, platform::CreateMode::Fresh); !w) {
            return w.error().error.context(fmt::format("write {}", tmp_.string())).display();
        }
        if (auto r = platform::rename_durably(files_, tmp_, path_); !r) {
            return r.error().error.context(fmt::format("rename {} to {}", tmp_.string(), path_.string())).display();
        }
        return std::nullopt;
    };
    if (auto failure = attempt()) {
        // The queue stays as it is in memory; the next write tries again.
        if (!write_failed_) {
            write_failed_ = true;
            HLOG_WARN(kAgentEventsTarget,
                      fmt::format("agent events: the queue was not written ({}); held in memory, lost if the process "
                                  "ends before a connection takes it",
                                  *failure),
                      {"file", path_.string()}, {"what", what});
        } else {
            HLOG_DEBUG(kAgentEventsTarget, fmt::format("agent events: queue still not written: {}", *failure),
                       {"what", what});
        }
        return;
    }
    written_generation_ = generation;
    if (write_failed_) {
        write_failed_ = false;
        HLOG_INFO(kAgentEventsTarget, "agent events: the queue is written again", {"what", what});
    } else {
        HLOG_TRACE(kAgentEventsTarget, "agent events: queue written", {"what", what});
    }
}

void QueueFileWriter::hand_off(std::string bytes, std::uint64_t generation, std::string_view what) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (!pending_ || pending_->generation < generation) {
            pending_ = Pending{std::move(bytes), generation, std::string(what)};
        }
        start = !running_;
        running_ = true;
    }
    cv_.notify_all();
    if (!start) return;
    auto self = shared_from_this();
    if (start_thread_(kThreadName, [self] { self->run(); })) return;

    // No thread: the write cannot be put off, so it is done here.
    std::optional<Pending> left;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        left.swap(pending_);
    }
    cv_.notify_all();
    if (left) write(std::move(left->bytes), left->generation, left->what);
}

void QueueFileWriter::run() {
    for (;;) {
        Pending item;
        {
            std::lock_guard lock(mutex_);
            if (!pending_) {
                running_ = false;
                cv_.notify_all();
                return;
            }
            item = std::move(*pending_);
            pending_.reset();
        }
        write(std::move(item.bytes), item.generation, item.what);
    }
}

bool QueueFileWriter::wait_idle(base::Duration limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return !running_; });
}

}  // namespace halvern::core::agent_events
