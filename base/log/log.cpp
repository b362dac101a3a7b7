#include "base/log/log.hpp"

#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log/rate_limit.hpp"
#include "base/log/stderr_sink.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"

namespace halvern::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
std::atomic<std::uint32_t> g_generation{1};
}  // namespace detail

namespace {

using Sinks = std::vector<std::shared_ptr<Sink>>;

struct State {
    std::mutex mutex;
    Filter filter{Level::Info};
    // Replaced whole on change so that emitters can hold a snapshot; the
    // generation grows with each change.
    std::shared_ptr<const Sinks> sinks = std::make_shared<Sinks>();
    std::atomic<std::uint64_t> sinks_generation{1};
};

State& state() {
    static State* s = new State();  // never destroyed: threads may log during exit
    return *s;
}

Sink& fallback_sink() {
    static StderrSink* sink = new StderrSink();
    return *sink;
}

std::shared_ptr<const Sinks> snapshot() {
    std::lock_guard lock(state().mutex);
    return state().sinks;
}

// What a thread keeps from one line to the next, so that a line costs no
// lock and no allocation of its own: the sinks as of the last change it saw,
// and a record whose buffers it refills. A thread may log while its
// thread-local objects are being destroyed, or from inside a sink; both
// then go the plain way. `g_kept` is trivially destructible, so it stays
// readable to the end of the thread.
enum class KeptState : std::uint8_t { Unmade, Ready, InUse, Gone };
thread_local KeptState g_kept = KeptState::Unmade;

struct Kept {
    Kept() { g_kept = KeptState::Ready; }
    ~Kept() { g_kept = KeptState::Gone; }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    std::shared_ptr<const Sinks> sinks;
    std::uint64_t generation = 0;
    Record record;
};

Kept& kept() {
    thread_local Kept k;
    return k;
}

// The sinks as of now, through the thread's copy while no change came.
const Sinks& current_sinks(Kept& k) {
    const std::uint64_t generation = state().sinks_generation.load(std::memory_order_acquire);
    if (generation != k.generation) {
        std::lock_guard lock(state().mutex);
        k.sinks = state().sinks;
        k.generation = state().sinks_generation.load(std::memory_order_relaxed);
    }
    return *k.sinks;
}

void write_to(const Sinks& sinks, Record& record) {
    if (record.wall_unix_ms == 0) record.wall_unix_ms = base::system_clock().wall_unix_ms();
    if (record.thread.empty()) record.thread = base::current_thread_name();
    if (sinks.empty()) {
        fallback_sink().write(record);
        return;
    }
    for (const auto& s : sinks) s->write(record);
}

// Replaces the sinks (under the state lock).
void replace_sinks(std::shared_ptr<const Sinks> next) {
    state().sinks = std::move(next);
    state().sinks_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

Level detail::Callsite::current_level() const {
    std::lock_guard lock(state().mutex);
    return state().filter.level_for(target_);
}

void set_filter(Filter filter) {
    std::lock_guard lock(state().mutex);
    detail::g_max_level.store(static_cast<std::uint8_t>(filter.max_level()), std::memory_order_relaxed);
    state().filter = std::move(filter);
    detail::g_generation.fetch_add(1, std::memory_order_release);
}

Filter current_filter() {
    std::lock_guard lock(state().mutex);
    return state().filter;
}

void add_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(state().mutex);
    auto next = std::make_shared<Sinks>(*state().sinks);
    next->push_back(std::move(sink));
    replace_sinks(std::move(next));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(state().mutex);
    auto next = std::make_shared<Sinks>();
    for (const auto& s : *state().sinks) {
        if (s != sink) next->push_back(s);
    }
    replace_sinks(std::move(next));
}

void clear_sinks() {
    std::lock_guard lock(state().mutex);
    replace_sinks(std::make_shared<Sinks>());
}

void flush() {
    auto sinks = snapshot();
    if (sinks->empty()) fallback_sink().flush();
    for (const auto& s : *sinks) s->flush();
}

bool enabled(Level level, std::string_view target) {
    if (level == Level::Off) return false;
    if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(state().mutex);
    return level <= state().filter.level_for(target);
}

namespace {

// One line through the thread's kept record; `fill(message)` writes the
// message into a cleared buffer.
template <class Fill>
void emit_with(Level level, std::string_view target, std::initializer_list<Field> fields, Fill&& fill) {
    if (g_kept == KeptState::Unmade) (void)kept();
    if (g_kept != KeptState::Ready) {
        Record record;
        record.level = level;
        record.target = std::string(target);
        fill(record.message);
        record.fields.assign(fields.begin(), fields.end());
        emit(std::move(record));
        return;
    }
    Kept& k = kept();
    g_kept = KeptState::InUse;
    struct Release {
        ~Release() {
            if (g_kept == KeptState::InUse) g_kept = KeptState::Ready;
        }
    } release;
    Record& record = k.record;
    record.level = level;
    record.target.assign(target);
    record.message.clear();
    fill(record.message);
    record.fields.assign(fields.begin(), fields.end());
    record.wall_unix_ms = 0;
    record.thread.clear();
    write_to(current_sinks(k), record);
    // A huge line's buffers go with it.
    constexpr std::size_t kKeptRoom = 4096;
    if (record.message.capacity() > kKeptRoom) std::string().swap(record.message);
    if (record.fields.capacity() > 64) std::vector<Field>().swap(record.fields);
}

}  // namespace

void emit(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields) {
    emit_with(level, target, fields, [&](std::string& out) { out = std::move(message); });
}

void emit(Level level, std::string_view target, const char* message, std::initializer_list<Field> fields) {
    emit_with(level, target, fields, [&](std::string& out) { out.assign(message); });
}

void emit_formatted(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
                    std::initializer_list<Field> fields) {
    emit_with(level, target, fields, [&](std::string& out) {
        // Formatted on the stack, then copied once: fmt grows a string it
        // writes into step by step, clearing each step's new room first.
        fmt::basic_memory_buffer<char, 512> text;
        fmt::vformat_to(fmt::appender(text), format, args);
        out.assign(text.data(), text.size());
    });
}

void emit_limited(Level level, std::string_view target, std::string message, std::uint64_t suppressed,
                  std::initializer_list<Field> fields) {
    Record record;
    record.level = level;
    record.target = std::string(target);
    record.message = std::move(message);
    record.fields.reserve(fields.size() + 1);
    record.fields.assign(fields.begin(), fields.end());
    if (suppressed > 0) record.fields.emplace_back("suppressed", suppressed);
    emit(std::move(record));
}

void emit(Record record) {
    auto sinks = snapshot();
    write_to(*sinks, record);
}

}  // namespace halvern::log
