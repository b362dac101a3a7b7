/*
 * Reads the timer policy from the environment and carries it out through requests to the
 * platform's timer, one per hold. A TimerBook ties together the policy, the system and the count
 * of holders; init_timer_policy reports on it at start-up. raise_timer_resolution asks for the
 * period, counts the holder and returns a TimerHold, and release_timer_resolution undoes both
 * steps, called directly or by the hold's destructor or move assignment. Each begin that succeeds
 * is paired with one end of the same period. A hold keeps a pointer to its book, so the book must
 * outlive it.
 */
#include "transport/timer/timer.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"

namespace halvern::transport::timer {
namespace {

constexpr const char* kTarget = "halvern_transport::timer";
constexpr const char* kSysTarget = "halvern_transport::timer::sys";

// Accepts decimal digits after at most one plus sign. Empty text, a lone "+", any other character
// and values beyond 32 bits give nothing.
std::optional<std::uint32_t> read_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after every digit keeps `v` within 32 bits before the next multiplication, so
        // the 64-bit sum cannot wrap. 99999999999 is turned down at its tenth digit.
        if (v > 0xFFFF'FFFFULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

TimerPolicy read_timer_policy(const std::optional<std::string>& value) {
    TimerPolicy p;
    if (!value || !base::is_valid_utf8(*value)) return p;
    const std::string_view trimmed = base::trim_c_space(*value);
    if (trimmed.empty()) return p;
    // Set before the value is judged, so a rejected value is still named as the source. It uses
    // the trimmed text, not the lowered one, to show what was typed.
    p.source = fmt::format("{}={}", kVariable, trimmed);
    const std::string lowered = base::ascii_lower(trimmed);
    // The whole value must match an off word. "0ms" does not, so it goes on to the number check
    // and fails there.
    if (lowered == "0" || lowered == "off" || lowered == "system" || lowered == "default") {
        p.enabled = false;
        return p;
    }
    // A view into `lowered`, which must stay alive and unchanged while the number is cut down.
    std::string_view number = lowered;
    while (number.ends_with("ms")) number.remove_suffix(2);
    // Removing the unit can leave a space behind: "5 ms" becomes "5 " and then "5".
    number = base::trim_c_space(number);
    if (auto ms = read_u32(number); ms && *ms >= 1 && *ms <= kMaxPeriodMs) {
        p.period_ms = *ms;
        return p;
    }
    // The policy still has its defaults, enabled at 1 ms. The literal 1 in the text has to agree
    // with the default of `period_ms`.
    p.warning = fmt::format("{}={} is not off or a period of 1-{} ms; using {} ms", kVariable, trimmed, kMaxPeriodMs, 1);
    return p;
}

TimerBook& process_timer_book() {
    // The variable is read just once; changing it later does not alter this book.
    static TimerBook book(read_timer_policy(platform::system_environment().get(kVariable)),
                          platform::system_timer_resolution());
    return book;
}

const TimerPolicy& timer_policy() { return process_timer_book().policy(); }

std::optional<TimerResolution> query_timer_resolution(platform::TimerResolutionSystem& system) {
    auto raw = system.query();
    if (!raw) {
        HLOG_DEBUG(kSysTarget, "NtQueryTimerResolution failed", {"status", raw.error()});
        return std::nullopt;
    }
    // The raw values count units of 100 ns, so 156250 becomes 15.625 ms. The names cross over
    // because the maximum is the longest interval, hence the coarsest resolution.
    return TimerResolution{raw->maximum / 10'000.0, raw->minimum / 10'000.0, raw->current / 10'000.0};
}

std::string describe_timer_resolution(platform::TimerResolutionSystem& system) {
    auto r = query_timer_resolution(system);
    if (!r) return "unknown";
    return fmt::format("current={:.3f}ms finest={:.3f}ms coarsest={:.3f}ms", r->current_ms, r->finest_ms,
                       r->coarsest_ms);
}

void init_timer_policy(TimerBook& book) {
    const TimerPolicy& p = book.policy();
    if (p.warning) HLOG_WARN(kTarget, *p.warning);
    const std::string system = describe_timer_resolution(book.system());
    if (!p.enabled) {
        HLOG_INFO(kTarget, "timer resolution: left at the system default; WebRTC peers do not raise it",
                  {"source", p.source}, {"system", system});
        return;
    }
    std::string throttling = "opted_out";
    // Asked only under an enabled policy, as an off one makes no requests. A failure is logged and
    // carried into the report, and raising still goes ahead.
    if (auto opted = book.system().opt_out_of_hidden_window_throttling(); !opted) {
        HLOG_WARN(kTarget,
                  fmt::format("timer resolution: could not opt out of Windows 11's throttling of timer requests from "
                              "hidden windows ({}); with every window hidden the request may be ignored",
                              opted.error()));
        throttling = "error: " + opted.error();
    }
    HLOG_INFO(kTarget, "timer resolution: raised to period_ms while a WebRTC peer is live, system default otherwise",
              {"period_ms", p.period_ms}, {"source", p.source}, {"system", system},
              {"hidden_window_throttling", throttling});
}

TimerHold raise_timer_resolution(const char* who, TimerBook& book) {
    TimerHold hold;
    // Only the pointer is kept, so the text must live as long as the hold; a string literal does.
    hold.who_ = who;
    const TimerPolicy& p = book.policy();
    if (!p.enabled) {
        HLOG_DEBUG(kTarget, "timer resolution not raised: the policy is off", {"who", who});
        return hold;
    }
    // The request comes before the count, so a refused peer is never counted as a holder and
    // cannot delay the "no live peer" line.
    if (const std::uint32_t result = book.system().begin_period(p.period_ms); result != 0) {
        HLOG_WARN(kTarget,
                  fmt::format("timer resolution not raised ({}): this peer's timer wakes stay at the system tick, and "
                              "its bandwidth probes measure low",
                              fmt::format("timeBeginPeriod({}) returned {}", p.period_ms, result)),
                  {"who", who}, {"period_ms", p.period_ms});
        return hold;
    }
    const std::uint32_t before = book.add_holder();
    if (before == 0) {
        HLOG_INFO(kTarget, "timer resolution raised for the first live peer", {"who", who},
                  {"period_ms", p.period_ms}, {"system", describe_timer_resolution(book.system())});
    } else {
        HLOG_DEBUG(kTarget, "timer resolution request added", {"who", who}, {"period_ms", p.period_ms},
                   {"holders", before + 1});
    }
    // Marked only after the request succeeded; the early returns above hand back a hold whose
    // release does nothing. The period is kept because the end request must name the same one.
    hold.held_ = true;
    hold.period_ms_ = p.period_ms;
    hold.book_ = &book;
    return hold;
}

void release_timer_resolution(TimerHold& hold) {
    if (!hold.held_) return;
    // Cleared first, so a second release or the later destructor returns at once. The flag is a
    // plain bool, so one hold must not be released from two threads at the same time.
    hold.held_ = false;
    TimerBook& book = *hold.book_;
    if (const std::uint32_t result = book.system().end_period(hold.period_ms_); result != 0) {
        HLOG_WARN(kTarget,
                  fmt::format("timer resolution request not withdrawn ({}); it stays raised until exit",
                              fmt::format("timeEndPeriod({}) returned {}", hold.period_ms_, result)),
                  {"who", hold.who_}, {"period_ms", hold.period_ms_});
    }
    // Dropped even when the end request failed, since the peer is gone either way. A count of 2
    // before the drop leaves one holder; 1 means this was the last.
    const std::uint32_t before = book.drop_holder();
    if (before >= 2) {
        HLOG_DEBUG(kTarget, "timer resolution request withdrawn; others still hold it", {"who", hold.who_},
                   {"period_ms", hold.period_ms_}, {"holders", before - 1});
    } else {
        HLOG_INFO(kTarget, "timer resolution released: no live peer holds it", {"who", hold.who_},
                  {"period_ms", hold.period_ms_}, {"system", describe_timer_resolution(book.system())});
    }
}

TimerHold& TimerHold::operator=(TimerHold&& other) noexcept {
    // Without this check a self-move would release the very request the hold should keep.
    if (this == &other) return *this;
    // The request already held here must go back before its fields are overwritten, or nothing
    // could end it later. The move constructor also comes through here, with a fresh hold that has
    // nothing to release.
    release_timer_resolution(*this);
    held_ = std::exchange(other.held_, false);
    period_ms_ = other.period_ms_;
    who_ = other.who_;
    book_ = other.book_;
    return *this;
}

TimerHold::~TimerHold() { release_timer_resolution(*this); }

}  // namespace halvern::transport::timer
