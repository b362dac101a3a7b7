#pragma once
// The queue from the log router to the writer thread `halvern-log-writer`.
//
// A line is copied once, as it comes, into blocks of 64 KiB: the sender
// fills the last block and publishes how far it is complete, the writer
// reads up to there, and a block the writer is done with goes back to a
// store of spares the sender takes its next block from. The sender and the
// writer share no lock: senders queue one after another under a lock of
// their own, the writer reads what is published, and it is woken only when
// it sleeps. Nothing large is ever allocated, copied or freed where a
// sender waits for it (a queue that grows by doubling moves all it holds
// under its lock, which held the media thread for milliseconds): a burst
// takes further blocks from the spares, a sender allocates one only when
// there is none, and the writer frees what a burst took beyond the spares,
// on its own thread.
//
// The writer takes everything that is published at once (`take`) and hands
// the blocks back when it has written it (`WorkBatch::clear`). Lines are of
// three kinds: text already formatted (the writer's own lines and the
// router's notes), and the file layer's lines, whose time, level and target
// the writer puts in front of their body. The file layer sends the body
// formatted when the router had to search it for session ids, and else the
// record's message and fields as they were logged, which the writer
// formats: the thread that logs then only copies them. Other items
// (`LogWork`) travel in the same order as the lines.
//
// Each sender and the receiver are handles on one shared queue: the queue
// closes when the last sender or the receiver goes; after that, sends fail
// and the receiver still takes what was queued before.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/logs/log_file/work.hpp"
#include "base/log/level.hpp"
#include "base/log/record.hpp"

namespace halvern::app::log_file {

// What the writer needs to build a file layer line: "<time> <LEVEL>
// <target>: " and the formatted body.
struct LineParts {
    std::int64_t wall_unix_ms = 0;
    log::Level level = log::Level::Info;
    std::string_view target;
    std::string_view body;
};

// What the router counts in the gauge's bytes for a record sent whole.
[[nodiscard]] std::uint64_t record_queued_bytes(const log::Record& record);

// One line as the writer reads it from a batch.
struct QueuedLine {
    // `text` is the whole line; else the parts below and `text` the
    // formatted body, or, when `packed`, the message as logged with its
    // fields packed in `fields` (packed_fields.hpp).
    bool formatted = true;
    bool packed = false;
    std::string_view text;
    std::span<const std::byte> fields;
    std::int64_t wall_unix_ms = 0;
    log::Level level = log::Level::Info;
    std::string_view target;
    std::span<const std::byte> files;  // the file numbers, 8 bytes each
    // The files it goes to, first to last (0: system.log).
    [[nodiscard]] std::size_t file_count() const { return files.size() / 8; }
    [[nodiscard]] std::uint64_t file(std::size_t i) const;
    // What the router counted in the gauge's bytes for it.
    [[nodiscard]] std::uint64_t counted_bytes() const { return text.size() + target.size() + fields.size(); }
    // Appends the body of a file layer's line, as the thread that logged it
    // would have formatted it.
    void append_body(std::string& out) const;
};

namespace detail {
struct WorkBlock;
struct WorkQueueState;
}  // namespace detail

// What one `take` gave the writer: its lines and items in order.
class WorkBatch {
public:
    WorkBatch() = default;
    WorkBatch(WorkBatch&&) noexcept;
    WorkBatch& operator=(WorkBatch&&) noexcept;
    WorkBatch(const WorkBatch&) = delete;
    WorkBatch& operator=(const WorkBatch&) = delete;
    ~WorkBatch();

    // Calls `on_line(const QueuedLine&)` and `on_item(LogWork&)` for each
    // entry in order; `on_item` may move the item out. Stops early when
    // either returns false, and returns false then. The views last until
    // `clear`.
    template <class OnLine, class OnItem>
    bool for_each(OnLine&& on_line, OnItem&& on_item);

    [[nodiscard]] bool empty() const { return ranges_.empty(); }
    // Hands the blocks back to the queue; the items not visited are dropped.
    // The writer holds one batch at a time and clears it before the next.
    void clear();

private:
    friend class WorkReceiver;
    friend struct detail::WorkQueueState;
    struct Range {
        detail::WorkBlock* block;
        std::size_t from;
        std::size_t to;
    };
    bool visit(bool (*on_line)(void*, const QueuedLine&), bool (*on_item)(void*, LogWork&), void* ctx);

    std::shared_ptr<detail::WorkQueueState> state_;
    std::vector<Range> ranges_;
};

class WorkSender {
public:
    WorkSender(const WorkSender& other);
    WorkSender(WorkSender&& other) noexcept = default;
    WorkSender& operator=(WorkSender other) noexcept;
    ~WorkSender();

    // Queue a line for `files` (in that order; at least one); false when
    // the writer's end is gone. Never waits on the writer.
    bool send_text(std::span<const std::uint64_t> files, std::string_view line);
    bool send_parts(std::span<const std::uint64_t> files, const LineParts& parts);
    // A file layer's record as it was logged: its time, level, target,
    // message and fields, the body left for the writer to format.
    bool send_record(std::span<const std::uint64_t> files, const log::Record& record);
    // Any other item; false (and the item dropped) when the writer is gone.
    bool try_send(LogWork item);

    // Closes the queue for every sender; the writer still takes what waits.
    void close();

private:
    friend std::pair<WorkSender, class WorkReceiver> work_queue();
    explicit WorkSender(std::shared_ptr<detail::WorkQueueState> state);
    std::shared_ptr<detail::WorkQueueState> state_;
};

class WorkReceiver {
public:
    WorkReceiver(WorkReceiver&&) noexcept = default;
    WorkReceiver& operator=(WorkReceiver&&) noexcept;
    WorkReceiver(const WorkReceiver&) = delete;
    WorkReceiver& operator=(const WorkReceiver&) = delete;
    ~WorkReceiver();

    // Waits while nothing is queued and a sender remains, then moves all
    // that is queued into `batch` (which must be empty). False once the
    // queue is closed and drained.
    bool take(WorkBatch& batch);
    // The same without waiting: false when nothing waits.
    bool try_take(WorkBatch& batch);
    // Refuses further items; what is queued can still be taken.
    void close();

    // Makes spare blocks for the senders when they run low: called by the
    // writer now and then while it works through a batch, so that a burst
    // finds its blocks made, their pages touched, off the senders' threads.
    void top_up_spares();

private:
    friend std::pair<WorkSender, WorkReceiver> work_queue();
    explicit WorkReceiver(std::shared_ptr<detail::WorkQueueState> state);
    std::shared_ptr<detail::WorkQueueState> state_;
};

[[nodiscard]] std::pair<WorkSender, WorkReceiver> work_queue();

template <class OnLine, class OnItem>
bool WorkBatch::for_each(OnLine&& on_line, OnItem&& on_item) {
    struct Ctx {
        OnLine& line;
        OnItem& item;
    } ctx{on_line, on_item};
    return visit([](void* c, const QueuedLine& l) -> bool { return static_cast<Ctx*>(c)->line(l); },
                 [](void* c, LogWork& w) -> bool { return static_cast<Ctx*>(c)->item(w); }, &ctx);
}

}  // namespace halvern::app::log_file
