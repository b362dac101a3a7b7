#pragma once
// The logging front. A log line has a level, a target (the module path, such
// as "halvern_core::config"), a message and named fields:
//
//   HLOG_INFO("halvern_core::config", "config: saved", {"path", path}, {"ms", 3});
//
// The level check comes first and is cheap; fields are built only when the
// line is let through. Records go to every installed sink.
//
// A message with values in it is best given as `log::format(...)`: it is
// formatted only when the line is let through, straight into the record
// the thread keeps from line to line, so the call makes no string of its
// own (a `fmt::format` there allocates and frees one at every line):
//
//   HLOG_DEBUG("pelago::rtc", log::format("rtc: sent {} packets", n), {"ssrc", ssrc});

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/log/filter.hpp"
#include "base/log/record.hpp"
#include "base/log/sink.hpp"

namespace halvern::log {

// Replaces the filter. Safe to call at any time from any thread.
void set_filter(Filter filter);
[[nodiscard]] Filter current_filter();

// Adds or removes a sink. Until a sink is added, records go to stderr.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
// Drops every sink (records go to stderr again).
void clear_sinks();
void flush();

[[nodiscard]] bool enabled(Level level, std::string_view target);

// A message and the values it shows, formatted when the line is emitted.
// It keeps references to its values: make it only as an argument of a log
// call (the macros below), never keep it.
template <class... Args>
class Formatted {
public:
    explicit Formatted(fmt::string_view format, Args&... args) : format_(format), store_(fmt::make_format_args(args...)) {}
    [[nodiscard]] fmt::string_view format() const { return format_; }
    [[nodiscard]] fmt::format_args args() const { return store_; }

private:
    fmt::string_view format_;
    fmt::format_arg_store<fmt::format_context, std::remove_cvref_t<Args>...> store_;
};

template <class... Args>
[[nodiscard]] Formatted<std::remove_reference_t<Args>...> format(fmt::format_string<Args...> format, Args&&... args) {
    return Formatted<std::remove_reference_t<Args>...>(fmt::string_view(format), args...);
}

void emit(Level level, std::string_view target, std::string message, std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, const char* message, std::initializer_list<Field> fields = {});
void emit_formatted(Level level, std::string_view target, fmt::string_view format, fmt::format_args args,
                    std::initializer_list<Field> fields = {});
template <class... Args>
void emit(Level level, std::string_view target, const Formatted<Args...>& message,
          std::initializer_list<Field> fields = {}) {
    emit_formatted(level, target, message.format(), message.args(), fields);
}
void emit(Record record);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
extern std::atomic<std::uint32_t> g_generation;

// Caches the filter's answer for one call site's target until the filter
// changes. The call site is a static that keeps its target for the life of
// the program, so the target must be a constant: made at compile time
// (consteval), a target known only at run time does not compile here, since
// the first call's text would be kept and shown, gone, at every later call.
// Such a target goes through HLOG_DYN.
class Callsite {
public:
    explicit consteval Callsite(std::string_view target) : target_(target) {}
    [[nodiscard]] bool enabled(Level level) {
        if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
        std::uint32_t gen = g_generation.load(std::memory_order_acquire);
        std::uint32_t cached = cached_.load(std::memory_order_relaxed);
        if ((cached >> 8) != (gen & 0xffffff) || (cached & 0x80) == 0) {
            auto lvl = static_cast<std::uint32_t>(current_level());
            cached = ((gen & 0xffffff) << 8) | 0x80 | lvl;
            cached_.store(cached, std::memory_order_relaxed);
        }
        return static_cast<std::uint8_t>(level) <= (cached & 0x7f);
    }
    [[nodiscard]] std::string_view target() const { return target_; }

private:
    [[nodiscard]] Level current_level() const;
    std::string_view target_;
    std::atomic<std::uint32_t> cached_{0};
};
}  // namespace detail

}  // namespace halvern::log

#define HLOG(hlog_level_, hlog_target_, hlog_message_, ...)                                 \
    do {                                                                                  \
        static ::halvern::log::detail::Callsite hlog_callsite_{hlog_target_};             \
        if (hlog_callsite_.enabled(hlog_level_)) {                                        \
            ::halvern::log::emit(hlog_level_, hlog_callsite_.target(), hlog_message_, {__VA_ARGS__}); \
        }                                                                                 \
    } while (0)

// For targets known only at run time: the filter is asked at each call
// (under its lock, so for lines that are not per packet), and the target,
// taken once (a temporary lives to the end of the call), is copied into the
// record.
#define HLOG_DYN(hlog_level_, hlog_target_, hlog_message_, ...)                         \
    do {                                                                                \
        const ::halvern::log::Level hlog_dyn_level_ = (hlog_level_);                    \
        auto&& hlog_dyn_target_ = (hlog_target_);                                       \
        if (::halvern::log::enabled(hlog_dyn_level_, hlog_dyn_target_)) {               \
            ::halvern::log::emit(hlog_dyn_level_, hlog_dyn_target_, hlog_message_, {__VA_ARGS__}); \
        }                                                                               \
    } while (0)

#define HLOG_ERROR(target, message, ...) HLOG(::halvern::log::Level::Error, target, message, __VA_ARGS__)
#define HLOG_WARN(target, message, ...) HLOG(::halvern::log::Level::Warn, target, message, __VA_ARGS__)
#define HLOG_INFO(target, message, ...) HLOG(::halvern::log::Level::Info, target, message, __VA_ARGS__)
#define HLOG_DEBUG(target, message, ...) HLOG(::halvern::log::Level::Debug, target, message, __VA_ARGS__)
#define HLOG_TRACE(target, message, ...) HLOG(::halvern::log::Level::Trace, target, message, __VA_ARGS__)
