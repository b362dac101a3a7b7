#include "base/log/log.hpp"

#include <mutex>
#include <vector>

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

struct State {
    std::mutex mutex;
    Filter filter{Level::Info};
    // Replaced whole on change so that emitters can hold a snapshot.
    std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks =
        std::make_shared<std::vector<std::shared_ptr<Sink>>>();
};

State& state() {
    static State* s = new State();  // never destroyed: threads may log during exit
    return *s;
}

Sink& fallback_sink() {
    static StderrSink* sink = new StderrSink();
    return *sink;
}

std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> snapshot() {
    std::lock_guard lock(state().mutex);
    return state().sinks;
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
    auto next = std::make_shared<std::vector<std::shared_ptr<Sink>>>(*state().sinks);
    next->push_back(std::move(sink));
    state().sinks = std::move(next);
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(state().mutex);
    auto next = std::make_shared<std::vector<std::shared_ptr<Sink>>>();
    for (const auto& s : *state().sinks) {
        if (s != sink) next->push_back(s);
    }
    state().sinks = std::move(next);
}

void clear_sinks() {
    std::lock_guard lock(state().mutex);
    state().sinks = std::make_shared<std::vector<std::shared_ptr<Sink>>>();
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

void emit(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields) {
    Record record;
    record.level = level;
    record.target = std::string(target);
    record.message = std::move(message);
    record.fields.assign(fields.begin(), fields.end());
    emit(std::move(record));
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
    if (record.wall_unix_ms == 0) record.wall_unix_ms = base::system_clock().wall_unix_ms();
    if (record.thread.empty()) record.thread = base::current_thread_name();
    auto sinks = snapshot();
    if (sinks->empty()) {
        fallback_sink().write(record);
        return;
    }
    for (const auto& s : *sinks) s->write(record);
}

}  // namespace halvern::log
