#include "app/src/logs/log_file/work_queue.hpp"

#include "app/src/logs/log_file/packed_fields.hpp"
#include "base/log/line_format.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace halvern::app::log_file {

namespace detail {

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
// The spare blocks kept, all made (and their pages touched) with the
// queue: 1 MiB, so that neither a steady stream nor a burst of some
// thousands of lines allocates or faults a page on a sender's thread, and
// what a longer burst takes beyond them is freed after it.
constexpr std::size_t kSpareBlocks = 15;
// Below this many spares the writer makes more, on its own thread, so that
// a sender in a burst finds one ready rather than allocating it and taking
// its first-touch page faults (512 KiB: some thousands of lines).
constexpr std::size_t kLowSpares = 8;
// How long the writer, having written a batch, naps before it looks again:
// while lines keep coming, a sender finds it napping and need not wake it
// (a wake-up is a system call on the sender's thread, a few microseconds
// of the media thread's time at every line). A line waits at most this
// long (and the timer's slack) before the writer takes it; once a nap
// finds nothing the writer sleeps until a sender wakes it. A millisecond
// rather than less: each nap's end is a wake-up of the writer, a few
// microseconds of its CPU and a trip of the queue's cache lines between
// the cores, and at some thousands of lines a second a shorter nap paid
// that for every line or two.
constexpr auto kNap = std::chrono::milliseconds(1);

// What the writer is doing, as the senders see it.
enum class Writer : std::uint8_t { Awake, Sleeping };

enum class Kind : std::uint8_t { Text, Parts, Record, Item };

// The head of one entry, followed by its file numbers (8 bytes each), its
// target, its text, a record's packed fields and padding to 8 bytes; an
// item's head is followed by its pointer.
struct EntryHead {
    std::uint32_t size = 0;  // the whole entry
    Kind kind = Kind::Text;
    std::uint8_t level = 0;
    std::uint16_t unused = 0;
    std::uint32_t files = 0;
    std::uint32_t target_len = 0;
    std::uint32_t text_len = 0;
    std::uint32_t fields_len = 0;
    std::int64_t wall_unix_ms = 0;
};
static_assert(sizeof(EntryHead) % 8 == 0);

constexpr std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

// Entries as the senders wrote them. Only the senders write `filled`; the
// entries before `published` are complete; `next` is set once, when the
// senders have moved on to the next block, after the last publishing here.
struct WorkBlock {
    explicit WorkBlock(std::size_t bytes) : words(new std::uint64_t[bytes / 8]), capacity(bytes) {}
    [[nodiscard]] std::byte* data() { return reinterpret_cast<std::byte*>(words.get()); }
    void reset() {
        filled = 0;
        published.store(0, std::memory_order_relaxed);
        next.store(nullptr, std::memory_order_relaxed);
    }
    std::unique_ptr<std::uint64_t[]> words;
    const std::size_t capacity;
    std::size_t filled = 0;
    std::atomic<std::size_t> published{0};
    std::atomic<WorkBlock*> next{nullptr};
};

namespace {

// Calls `fn(head, bytes after the head)` for each entry of [from, to).
template <class Fn>
bool each_entry(WorkBlock& b, std::size_t from, std::size_t to, Fn&& fn) {
    for (std::size_t at = from; at < to;) {
        EntryHead head;
        std::memcpy(&head, b.data() + at, sizeof head);
        if (!fn(head, b.data() + at + sizeof head)) return false;
        at += head.size;
    }
    return true;
}

LogWork* item_of(const std::byte* after_head) {
    LogWork* item = nullptr;
    std::memcpy(&item, after_head, sizeof item);
    return item;
}

// Deletes the items of [from, to).
void drop_items(WorkBlock& b, std::size_t from, std::size_t to) {
    each_entry(b, from, to, [](const EntryHead& head, const std::byte* rest) {
        if (head.kind == Kind::Item) delete item_of(rest);
        return true;
    });
}

WorkBlock* touched_block() {
    auto* b = new WorkBlock(kBlockBytes);
    // Its pages are the process's from now on, not at the first line.
    std::memset(b->data(), 0, b->capacity);
    return b;
}

}  // namespace

struct WorkQueueState {
    WorkQueueState() : filling(touched_block()), reading(filling), oldest(filling) {
        spares.reserve(kSpareBlocks);
        for (std::size_t i = 0; i < kSpareBlocks; ++i) spares.push_back(touched_block());
    }
    ~WorkQueueState() {
        drop_items(*reading, read_at, reading->published.load(std::memory_order_acquire));
        for (WorkBlock* b = reading->next.load(std::memory_order_acquire); b != nullptr;
             b = b->next.load(std::memory_order_acquire)) {
            drop_items(*b, 0, b->published.load(std::memory_order_acquire));
        }
        for (WorkBlock* b = oldest; b != nullptr;) {
            WorkBlock* next = b->next.load(std::memory_order_acquire);
            delete b;
            b = next;
        }
        for (auto* b : spares) delete b;
    }
    WorkQueueState(const WorkQueueState&) = delete;
    WorkQueueState& operator=(const WorkQueueState&) = delete;

    // Writes one entry of `size` bytes with `fill(where)` and publishes it;
    // false when the queue is closed.
    template <class Fill>
    bool append(std::size_t size, Fill&& fill) {
        {
            std::lock_guard lock(senders_mutex);
            if (closed.load(std::memory_order_acquire)) return false;
            WorkBlock* b = filling;
            if (b->capacity - b->filled < size) {
                WorkBlock* fresh = size <= kBlockBytes ? take_spare() : nullptr;
                // The writer never waits for this lock: a sender that has to
                // allocate holds up only the senders behind it.
                if (fresh == nullptr) fresh = new WorkBlock(std::max(kBlockBytes, padded(size)));
                b->next.store(fresh, std::memory_order_release);
                filling = b = fresh;
            }
            fill(b->data() + b->filled);
            b->filled += size;
            // Ordered before the look at the writer's flag below, as the
            // writer orders its flag before its last look at this.
            b->published.store(b->filled, std::memory_order_seq_cst);
        }
        // One sender wakes a sleeping writer; the others find it awake.
        if (writer.load(std::memory_order_seq_cst) == Writer::Sleeping &&
            writer.exchange(Writer::Awake, std::memory_order_acq_rel) == Writer::Sleeping) {
            wake_writer();
        }
        return true;
    }

    void close() {
        closed.store(true, std::memory_order_seq_cst);
        wake_writer();
    }

    void wake_writer() {
        signal.fetch_add(1, std::memory_order_release);
        signal.notify_one();
    }

    WorkBlock* take_spare() {
        std::lock_guard lock(spares_mutex);
        if (spares.empty()) return nullptr;
        WorkBlock* b = spares.back();
        spares.pop_back();
        return b;
    }

    // The writer's side: the entries published since the last take, in
    // order, into `ranges`.
    void collect(std::vector<WorkBatch::Range>& ranges) {
        for (;;) {
            const std::size_t up_to = reading->published.load(std::memory_order_acquire);
            if (up_to > read_at) {
                ranges.push_back({reading, read_at, up_to});
                read_at = up_to;
            }
            WorkBlock* next = reading->next.load(std::memory_order_acquire);
            if (next == nullptr) return;
            // What was published here before the senders moved on.
            const std::size_t last = reading->published.load(std::memory_order_acquire);
            if (last > read_at) {
                ranges.push_back({reading, read_at, last});
            }
            reading = next;
            read_at = 0;
        }
    }

    [[nodiscard]] bool anything_new() const {
        return reading->published.load(std::memory_order_seq_cst) > read_at ||
               reading->next.load(std::memory_order_seq_cst) != nullptr;
    }

    // Brings the spares up to the low mark, allocating outside the lock.
    void top_up_spares() {
        std::size_t have = 0;
        {
            std::lock_guard lock(spares_mutex);
            have = spares.size();
        }
        if (have >= kLowSpares) return;
        std::vector<WorkBlock*> made;
        made.reserve(kLowSpares - have);
        for (std::size_t i = have; i < kLowSpares; ++i) made.push_back(touched_block());
        {
            std::lock_guard lock(spares_mutex);
            while (!made.empty() && spares.size() < kSpareBlocks) {
                spares.push_back(made.back());
                made.pop_back();
            }
        }
        for (auto* b : made) delete b;
    }

    // The blocks before the one being read are written out: spares again,
    // or freed beyond the store's size.
    void recycle() {
        while (oldest != reading) {
            WorkBlock* b = oldest;
            oldest = b->next.load(std::memory_order_acquire);
            const bool plain = b->capacity == kBlockBytes;
            if (plain) {
                b->reset();
                std::lock_guard lock(spares_mutex);
                if (spares.size() < kSpareBlocks) {
                    spares.push_back(b);
                    continue;
                }
            }
            delete b;
        }
    }

    // Each side's fields on cache lines of their own, so that one side's
    // writes do not take the other's lines away at every line.
    // Senders only.
    alignas(64) std::mutex senders_mutex;
    WorkBlock* filling;
    // The writer only: where it reads next, and the oldest block it has not
    // handed back.
    alignas(64) WorkBlock* reading;
    std::size_t read_at = 0;
    WorkBlock* oldest;
    // Both, each under its own short lock or atomically.
    alignas(64) std::mutex spares_mutex;
    std::vector<WorkBlock*> spares;
    std::atomic<bool> closed{false};
    std::atomic<Writer> writer{Writer::Awake};
    std::atomic<std::uint32_t> signal{0};
    std::atomic<std::size_t> senders{1};
};

}  // namespace detail

using detail::EntryHead;
using detail::Kind;
using detail::padded;

std::uint64_t QueuedLine::file(std::size_t i) const {
    std::uint64_t n = 0;
    std::memcpy(&n, files.data() + 8 * i, sizeof n);
    return n;
}

void QueuedLine::append_body(std::string& out) const {
    if (!packed) {
        out += text;
        return;
    }
    log::append_line_message(out, text);
    append_packed_fields(out, fields);
}

std::uint64_t record_queued_bytes(const log::Record& record) {
    return record.target.size() + record.message.size() + packed_fields_size(record.fields);
}

// --- the batch -------------------------------------------------------------------

WorkBatch::WorkBatch(WorkBatch&& other) noexcept : state_(std::move(other.state_)), ranges_(std::move(other.ranges_)) {
    other.ranges_.clear();
}

WorkBatch& WorkBatch::operator=(WorkBatch&& other) noexcept {
    if (this != &other) {
        clear();
        state_ = std::move(other.state_);
        ranges_ = std::move(other.ranges_);
        other.ranges_.clear();
    }
    return *this;
}

WorkBatch::~WorkBatch() { clear(); }

bool WorkBatch::visit(bool (*on_line)(void*, const QueuedLine&), bool (*on_item)(void*, LogWork&), void* ctx) {
    for (const auto& r : ranges_) {
        const bool went_on = detail::each_entry(*r.block, r.from, r.to, [&](const EntryHead& head, const std::byte* rest) {
            if (head.kind == Kind::Item) return on_item(ctx, *detail::item_of(rest));
            QueuedLine line;
            line.formatted = head.kind == Kind::Text;
            line.packed = head.kind == Kind::Record;
            line.files = std::span(rest, 8 * std::size_t{head.files});
            const auto* target = reinterpret_cast<const char*>(rest + 8 * std::size_t{head.files});
            line.target = std::string_view(target, head.target_len);
            line.text = std::string_view(target + head.target_len, head.text_len);
            line.fields = std::span(reinterpret_cast<const std::byte*>(line.text.data() + line.text.size()),
                                    head.fields_len);
            line.level = static_cast<log::Level>(head.level);
            line.wall_unix_ms = head.wall_unix_ms;
            return on_line(ctx, line);
        });
        if (!went_on) return false;
    }
    return true;
}

void WorkBatch::clear() {
    if (ranges_.empty()) return;
    for (const auto& r : ranges_) detail::drop_items(*r.block, r.from, r.to);
    ranges_.clear();
    state_->recycle();
}

// --- the ends ----------------------------------------------------------------------

WorkSender::WorkSender(std::shared_ptr<detail::WorkQueueState> state) : state_(std::move(state)) {}

WorkSender::WorkSender(const WorkSender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
}

WorkSender& WorkSender::operator=(WorkSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
}

WorkSender::~WorkSender() {
    if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->close();
}

namespace {

// An entry of a line: its head, the file numbers, the target, the text and
// a record's packed fields.
std::size_t line_size(std::size_t files, std::size_t target, std::size_t text, std::size_t fields = 0) {
    return sizeof(EntryHead) + padded(8 * files + target + text + fields);
}

void put_line(std::byte* at, const EntryHead& head, std::span<const std::uint64_t> files, std::string_view target,
              std::string_view text) {
    std::memcpy(at, &head, sizeof head);
    at += sizeof head;
    std::memcpy(at, files.data(), files.size_bytes());
    at += files.size_bytes();
    if (!target.empty()) std::memcpy(at, target.data(), target.size());
    at += target.size();
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
}

// The longest text or target an entry holds (its lengths are 32 bits).
constexpr std::size_t kEntryMost = std::size_t{1} << 31;

}  // namespace

bool WorkSender::send_text(std::span<const std::uint64_t> files, std::string_view line) {
    if (line.size() >= kEntryMost) return false;
    EntryHead head;
    head.size = static_cast<std::uint32_t>(line_size(files.size(), 0, line.size()));
    head.kind = Kind::Text;
    head.files = static_cast<std::uint32_t>(files.size());
    head.text_len = static_cast<std::uint32_t>(line.size());
    return state_->append(head.size, [&](std::byte* at) { put_line(at, head, files, {}, line); });
}

bool WorkSender::send_parts(std::span<const std::uint64_t> files, const LineParts& parts) {
    if (parts.body.size() + parts.target.size() >= kEntryMost) return false;
    EntryHead head;
    head.size = static_cast<std::uint32_t>(line_size(files.size(), parts.target.size(), parts.body.size()));
    head.kind = Kind::Parts;
    head.level = static_cast<std::uint8_t>(parts.level);
    head.files = static_cast<std::uint32_t>(files.size());
    head.target_len = static_cast<std::uint32_t>(parts.target.size());
    head.text_len = static_cast<std::uint32_t>(parts.body.size());
    head.wall_unix_ms = parts.wall_unix_ms;
    return state_->append(head.size, [&](std::byte* at) { put_line(at, head, files, parts.target, parts.body); });
}

bool WorkSender::try_send(LogWork item) {
    auto owned = std::make_unique<LogWork>(std::move(item));
    EntryHead head;
    head.size = sizeof(EntryHead) + 8;
    head.kind = Kind::Item;
    LogWork* raw = owned.get();
    if (!state_->append(head.size, [&](std::byte* at) {
            std::memcpy(at, &head, sizeof head);
            std::memcpy(at + sizeof head, &raw, sizeof raw);
        })) {
        return false;
    }
    (void)owned.release();  // the queue's now
    return true;
}

bool WorkSender::send_record(std::span<const std::uint64_t> files, const log::Record& record) {
    const std::size_t fields = packed_fields_size(record.fields);
    if (record.message.size() + record.target.size() + fields >= kEntryMost) return false;
    EntryHead head;
    head.size = static_cast<std::uint32_t>(line_size(files.size(), record.target.size(), record.message.size(), fields));
    head.kind = Kind::Record;
    head.level = static_cast<std::uint8_t>(record.level);
    head.files = static_cast<std::uint32_t>(files.size());
    head.target_len = static_cast<std::uint32_t>(record.target.size());
    head.text_len = static_cast<std::uint32_t>(record.message.size());
    head.fields_len = static_cast<std::uint32_t>(fields);
    head.wall_unix_ms = record.wall_unix_ms;
    return state_->append(head.size, [&](std::byte* at) {
        put_line(at, head, files, record.target, record.message);
        pack_fields(at + sizeof head + files.size_bytes() + record.target.size() + record.message.size(), record.fields);
    });
}

void WorkSender::close() { state_->close(); }

WorkReceiver::WorkReceiver(std::shared_ptr<detail::WorkQueueState> state) : state_(std::move(state)) {}

WorkReceiver& WorkReceiver::operator=(WorkReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) state_->close();
        state_ = std::move(other.state_);
    }
    return *this;
}

WorkReceiver::~WorkReceiver() {
    if (state_) state_->close();
}

bool WorkReceiver::take(WorkBatch& batch) {
    using detail::Writer;
    auto& s = *state_;
    batch.state_ = state_;
    bool napped = false;
    for (;;) {
        // Read before the look, so that what was queued before a close is
        // still taken.
        const bool was_closed = s.closed.load(std::memory_order_acquire);
        s.collect(batch.ranges_);
        if (!batch.ranges_.empty()) return true;
        if (was_closed) return false;
        if (!napped) {
            napped = true;
            std::this_thread::sleep_for(detail::kNap);
            continue;
        }
        const std::uint32_t seen = s.signal.load(std::memory_order_acquire);
        // Ordered before the last look, as a sender orders its publishing
        // before its look at this.
        s.writer.store(Writer::Sleeping, std::memory_order_seq_cst);
        if (!s.anything_new() && !s.closed.load(std::memory_order_seq_cst)) s.signal.wait(seen, std::memory_order_acquire);
        s.writer.store(Writer::Awake, std::memory_order_seq_cst);
        napped = false;
    }
}

bool WorkReceiver::try_take(WorkBatch& batch) {
    batch.state_ = state_;
    state_->collect(batch.ranges_);
    return !batch.ranges_.empty();
}

void WorkReceiver::close() { state_->close(); }

void WorkReceiver::top_up_spares() { state_->top_up_spares(); }

std::pair<WorkSender, WorkReceiver> work_queue() {
    auto state = std::make_shared<detail::WorkQueueState>();
    return {WorkSender(state), WorkReceiver(state)};
}

}  // namespace halvern::app::log_file
