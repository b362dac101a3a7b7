/*
 * Works out how long to wait between attempts, by a random draw under a growing ceiling or by the
 * kind of refusal received. The functions hold no state of their own: the caller keeps the
 * generator state, the backoff and the last logged refusal, and passes them in again each time.
 * For its log text judge_refusal goes through step_of and next_text, which in turn call
 * format_interval here.
 */
#include "core/orchestrator/agent/reconnect/policy.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/orchestrator/agent/reconnect/step.hpp"

namespace halvern::core::reconnect {

namespace {

constexpr std::string_view kTarget = "halvern_core::reconnect";

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Negative durations become 0 and a part of a microsecond is cut off, so 1,999 ns gives 1.
std::uint64_t whole_micros(base::Duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns <= 0) return 0;
    return static_cast<std::uint64_t>(ns) / 1000;
}

std::uint64_t whole_seconds(base::Duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s <= 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string_view wait_name(AttemptWait wait) {
    switch (wait) {
        case AttemptWait::Backoff: return "backoff";
        case AttemptWait::SlowRetry: return "slow_retry";
        case AttemptWait::UntilOwner: return "until_owner";
        case AttemptWait::GoodbyeHold: return "goodbye_hold";
    }
    return "backoff";
}

// The caller's state must be kept between draws, since the same state gives the same word again.
// The sums and products wrap modulo 2^64, which is defined for unsigned integers.
std::uint64_t splitmix64_next(std::uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

base::Duration draw_backoff_wait(std::uint64_t& state, base::Duration backoff) {
    const std::uint64_t b = whole_micros(backoff);
    std::uint64_t micros = 0;
    if (b != 0) {
        const std::uint64_t z = splitmix64_next(state);
        // The remainder needs b + 1 to reach b itself: a 1 s backoff gives a span of 1,000,001 and
        // waits from 0 to 1,000,000 µs. At the largest value b + 1 would wrap to 0 and the
        // remainder would divide by zero.
        const std::uint64_t span = b == kMax ? kMax : b + 1;
        micros = z % span;
    }
    // Clamped before the cast, because a count above the signed maximum would turn negative.
    const auto wait = std::chrono::duration_cast<base::Duration>(std::chrono::microseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(micros, std::numeric_limits<std::int64_t>::max()))));
    HLOG_INFO(kTarget, fmt::format("reconnecting in {:.1f}s (drawn up to the backoff)",
                                   static_cast<double>(micros) / 1'000'000.0),
              {"wait_ms", wait}, {"backoff_ms", backoff});
    return wait;
}

base::Duration grow_backoff(base::Duration backoff) {
    // Compared with half the ceiling before doubling, so a huge backoff cannot overflow: 8 s
    // becomes 16 s, and 16 s, already past 15 s, goes straight to 30 s.
    if (backoff >= kMaxBackoff / 2) return kMaxBackoff;
    return std::min(backoff * 2, kMaxBackoff);
}

bool resets_backoff(std::optional<base::Duration> lived) {
    // The cast drops the fraction, so 59.9 s counts as 59 and does not reset; an unknown lifetime
    // does not either.
    return lived && std::chrono::duration_cast<std::chrono::seconds>(*lived).count() >= kLongLinkSeconds;
}

// Never grows the backoff, that is left to grow_backoff; a link that lived 20 s under an 8 s
// backoff leaves 8 s.
base::Duration backoff_after_link(base::Duration backoff, std::optional<base::Duration> lived) {
    if (!lived) {
        HLOG_DEBUG(kTarget,
                   "reconnect: how long the connection lived is unknown (it ended before it was served); the backoff "
                   "goes on where it stood",
                   {"backoff_ms", backoff});
        return backoff;
    }
    if (resets_backoff(lived)) {
        HLOG_DEBUG(kTarget, "reconnect: the connection stayed up long enough; the backoff starts again from 1 s",
                   {"lived_s", whole_seconds(*lived)}, {"was_ms", backoff}, {"stable_after_s", kLongLinkSeconds});
        return kFirstBackoff;
    }
    HLOG_DEBUG(kTarget,
               "reconnect: the connection went away before it proved stable; the backoff goes on where it stood",
               {"lived_ms", *lived}, {"backoff_ms", backoff}, {"stable_after_s", kLongLinkSeconds});
    return backoff;
}

std::string format_interval(std::uint64_t seconds) {
    // Minutes only when nothing is lost: 900 gives "15 min", 90 gives "90 s", and 0 gives "0 s".
    if (seconds >= 60 && seconds % 60 == 0) return fmt::format("{} min", seconds / 60);
    return fmt::format("{} s", seconds);
}

// last_logged is both read and written, so the caller must pass the same object after each attempt
// for repeats to be recognised.
AttemptWait judge_refusal(const std::optional<FatalError>& refusal, std::optional<FatalError>& last_logged,
                          const RefusalContext& context) {
    if (!refusal) {
        if (context.was_published) {
            HLOG_INFO(kTarget,
                      "this attempt ended without a refusal (it failed some other way): back to the usual "
                      "reconnecting until the backend answers",
                      {"was", *context.was_published});
        }
        // last_logged stays as it is, so the same refusal after a plain network failure still
        // counts as a repeat.
        return AttemptWait::Backoff;
    }
    const AttemptWait wait = refusal->replaced() ? AttemptWait::UntilOwner : AttemptWait::SlowRetry;
    // Only the codes are compared, so a changed message alone does not make a refusal new. This
    // has to be worked out before last_logged is overwritten at the end.
    const bool same = last_logged && last_logged->same_as(*refusal);
    const std::string_view code = refusal->code_text();
    const std::string_view message = refusal->message ? std::string_view(*refusal->message) : "-";
    const std::string next = next_text(step_of(wait, context.slow_retry));
    const std::uint64_t retry_s = whole_seconds(context.slow_retry);
    const std::string interval = format_interval(retry_s);
    const bool blocked = !refusal->replaced() && code == "device_blocked";
    if (same) {
        // A repeated block goes to debug level, as it can come back on each slow retry; other
        // repeats stay at info.
        if (blocked) {
            HLOG_DEBUG(kTarget, fmt::format("device_blocked: the PC is still blocked; the next slow retry in {}", interval),
                       {"code", code}, {"message", message}, {"next", next});
        } else {
            HLOG_INFO(kTarget, "the backend still refuses this agent", {"code", code}, {"message", message},
                      {"next", next});
        }
        return wait;
    }
    if (refusal->replaced()) {
        HLOG_ERROR(kTarget,
                   "another process with this device's identity connected, and the backend keeps only the latest "
                   "connection: not reconnecting until the owner asks (Retry in the window, or a restart); retrying "
                   "by itself would start the two taking it from each other forever",
                   {"code", code}, {"message", message}, {"live", context.live_sessions});
    } else if (blocked) {
        HLOG_INFO(kTarget,
                  fmt::format("device_blocked: refused by the server, slow retry every {} — an admin blocked this PC: "
                              "reconnects at the usual pace stopped, the window says «ПК заблокирован» with no Retry, "
                              "and a lifted block brings the PC back by itself",
                              interval),
                  {"code", code}, {"message", message}, {"live", context.live_sessions}, {"retry_in_s", retry_s});
    } else {
        HLOG_ERROR(kTarget,
                   "the backend refuses this agent with a fatal code: the usual reconnecting stops; retrying slowly, "
                   "and at once when the owner asks",
                   {"code", code}, {"message", message}, {"live", context.live_sessions}, {"retry_in_s", retry_s});
    }
    // Only the latest refusal is remembered, so codes A, B, A are logged as new three times.
    last_logged = refusal;
    return wait;
}

}  // namespace halvern::core::reconnect
