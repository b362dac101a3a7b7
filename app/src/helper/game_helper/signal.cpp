#include "app/src/helper/game_helper/signal.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/named_event.hpp"

namespace halvern::app::game_helper {

namespace {

std::string id_list(const std::vector<std::string>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

const char* on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

SessionCount count_sessions(const std::vector<LiveSession>& sessions) {
    SessionCount count;
    count.live = sessions.size();
    for (const auto& s : sessions) {
        if (s.connected) ++count.live_connected;
        if (!s.applies) continue;
        (s.connected ? count.connected : count.connecting).push_back(s.id);
    }
    for (auto* ids : {&count.connected, &count.connecting}) {
        if (!std::is_sorted(ids->begin(), ids->end())) std::sort(ids->begin(), ids->end());
    }
    return count;
}

std::shared_ptr<const SessionCount> count_sessions(std::vector<LiveSession> sessions, Guarded<CountedSessions>& last) {
    std::lock_guard lock(last.mutex);
    auto& memory = last.value;
    if (sessions != memory.handed_out) {
        memory.count = std::make_shared<const SessionCount>(count_sessions(sessions));
        memory.handed_out = std::move(sessions);
    }
    return memory.count;
}

std::optional<std::string> signal_condition(bool helper_on, bool game_only, InstallVerdict verdict,
                                            const SessionCount& s) {
    if (!helper_on) return std::string("the helper is off in Settings");
    if (!game_only) return std::string("«Только игра» is off");
    if (verdict != InstallVerdict::Matches) return fmt::format("the installation does not match: {}", mismatch_text(verdict));
    if (s.connected.empty()) {
        if (s.live == 0) return std::string("no live session");
        if (s.connecting.empty()) {
            return fmt::format("no live session in game-only: {} live, all the owner's own with «Только для гостей» on "
                               "(the whole desktop never launches the game)",
                               s.live);
        }
        return fmt::format("no connected session in game-only yet: {} still connecting ({}), {} of {} live connected — "
                           "the helper acts once the viewer receives, and an attempt that never connects never touches "
                           "the game",
                           s.connecting.size(), id_list(s.connecting), s.live_connected, s.live);
    }
    return std::nullopt;
}

std::string reason_suffix(std::string_view reason) {
    return reason.empty() ? std::string() : fmt::format(" [{}]", reason);
}

SignalOutcome signal_step(SignalState& state, const SessionCount& s, const std::optional<std::string>& condition,
                          std::string_view reason, base::Instant began) {
    // Both lists are sorted: one merge pass tells whether A holds an id the
    // last refresh did not see. The very count the last refresh saw holds none.
    bool new_session = false;
    if (state.seen.get() != &s) {
        static const std::vector<std::string> none;
        const auto& seen = state.seen ? state.seen->connected : none;
        new_session = !std::includes(seen.begin(), seen.end(), s.connected.begin(), s.connected.end());
    }
    SignalOutcome want;
    if (condition) {
        want = {false, *condition};
    } else if (state.on && new_session) {
        want = {false, "a new session: off for a moment so the helper starts it afresh"};
    } else if (state.off_since && std::max(began - *state.off_since, base::Duration::zero()) < kOffHold) {
        want = {false, "held off for a moment so the helper sees the change"};
    } else {
        want = {true, fmt::format("{} connected session(s) in game-only, of {} live", s.connected.size(), s.live)};
    }
    auto suffix = reason_suffix(reason);
#define HALVERN_SIGNAL_FIELDS                                                                                     \
    {"sessions", id_list(s.connected)}, {"connecting", id_list(s.connecting)}, {"live", std::uint64_t{s.live}}, \
        {"connected", std::uint64_t{s.live_connected}}
    if (want.on == state.on) {
        if (want.why != state.why) {
            HLOG_DEBUG(kTarget, fmt::format("game helper signal stays {}: {}{}", on_off(want.on), want.why, suffix),
                       HALVERN_SIGNAL_FIELDS);
        }
        return want;
    }
    if (!state.event) {
        HLOG_ERROR(kTarget,
                   fmt::format("game helper signal not set {}: {} ({}){}", on_off(want.on), want.why,
                               "no signal in this run", suffix),
                   HALVERN_SIGNAL_FIELDS);
    } else if (auto set = state.event->set(want.on); !set) {
        HLOG_ERROR(kTarget,
                   fmt::format("game helper signal not set {}: {} ({}){}", on_off(want.on), want.why, set.error(), suffix),
                   HALVERN_SIGNAL_FIELDS);
    } else {
        HLOG_INFO(kTarget, fmt::format("game helper signal {}: {}{}", on_off(want.on), want.why, suffix),
                  HALVERN_SIGNAL_FIELDS);
    }
#undef HALVERN_SIGNAL_FIELDS
    state.on = want.on;
    if (!want.on) state.off_since = began;
    return want;
}

void make_allow_signal(GameHelperHandle& handle, platform::NamedEvents& events) {
    auto created = events.create(kAllowEventName);
    std::optional<std::string> failure;
    if (!created) {
        failure = created.error();
    } else if (auto reset = created->event->set(false); !reset) {
        failure = reset.error();
    }
    std::lock_guard lock(handle.signal.mutex);
    if (failure) {
        HLOG_ERROR(kTarget, fmt::format("game helper: the signal was not made ({}); the helper never acts in this run", *failure));
        handle.signal.value.event.reset();
        return;
    }
    if (created->already_existed) {
        HLOG_WARN(kTarget, "game helper: its signal's name already existed — another process made it first; it is "
                           "reset now, but that process could set it (and so make the helper launch or focus the "
                           "approved game, nothing else)");
    } else {
        HLOG_DEBUG(kTarget, "game helper: signal made, not set");
    }
    handle.signal.value.event = std::move(created->event);
}

}  // namespace halvern::app::game_helper
