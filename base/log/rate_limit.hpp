#pragma once
// A log line that may fire for every packet, kept to one line an interval:
// the first occurrence goes out, then at most one line per interval, each
// carrying in its field "suppressed" how many were held back since the line
// before it. The caller passes its own instant (no clock is read here), and
// a held-back line costs a comparison and an increment: no allocation, no
// lock, no formatting.
//
//   HLOG_LIMITED(drop_log_, now, ::halvern::log::Level::Debug, "pelago::srtp",
//                "SRTP: dropped a packet that failed authentication", {"ssrc", ssrc});
//
// A `RateLimit` belongs to one owner (a connection, a stream): it is not
// safe to share between threads.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "base/time.hpp"

namespace halvern::log {

class RateLimit {
public:
    static constexpr base::Duration kDefaultInterval = std::chrono::seconds(1);

    explicit constexpr RateLimit(base::Duration interval = kDefaultInterval) : interval_(interval) {}

    // Whether a line may go out at `now`: the number of lines held back
    // since the last one that went out, or nothing when this one is held
    // back too. An instant earlier than the last line's counts as the same.
    [[nodiscard]] std::optional<std::uint64_t> admit(base::Instant now) {
        if (sent_ && now < last_ + interval_) {
            ++held_;
            return std::nullopt;
        }
        sent_ = true;
        last_ = now;
        const std::uint64_t held = held_;
        held_ = 0;
        return held;
    }

    // Lines held back since the last one that went out.
    [[nodiscard]] std::uint64_t held_back() const { return held_; }
    [[nodiscard]] base::Duration interval() const { return interval_; }

private:
    base::Duration interval_;
    base::Instant last_{};
    std::uint64_t held_ = 0;
    bool sent_ = false;
};

// Emits a line let through by a rate limit: `fields`, then "suppressed" when
// lines were held back before it.
void emit_limited(Level level, std::string_view target, std::string message, std::uint64_t suppressed,
                  std::initializer_list<Field> fields = {});

}  // namespace halvern::log

// The level check comes first: a line no filter lets through is not counted.
#define HLOG_LIMITED(hlog_limit_, hlog_now_, hlog_level_, hlog_target_, hlog_message_, ...)            \
    do {                                                                                             \
        static ::halvern::log::detail::Callsite hlog_callsite_{hlog_target_};                        \
        if (hlog_callsite_.enabled(hlog_level_)) {                                                   \
            if (auto hlog_held_ = (hlog_limit_).admit(hlog_now_)) {                                  \
                ::halvern::log::emit_limited(hlog_level_, hlog_callsite_.target(), hlog_message_,    \
                                             *hlog_held_, {__VA_ARGS__});                            \
            }                                                                                        \
        }                                                                                            \
    } while (0)
