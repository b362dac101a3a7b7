#include "input/fakerinput/typing.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "input/fakerinput/button_watch.hpp"

namespace halvern::input {
namespace {

constexpr const char* kTyping = "halvern_input::fakerinput::typing";
constexpr auto kMaxReplayGap = std::chrono::seconds(1);

std::optional<base::Instant> earlier(std::optional<base::Instant> a, std::optional<base::Instant> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// When a waiting event may be replayed: its not-before instant, else the
// spacing it arrived with after the last replayed one.
base::Instant due_at(const HidBackendState& st, const QueuedInput& entry, base::Instant now) {
    if (entry.not_before) return *entry.not_before;
    if (!st.replay_clock) return now;
    auto gap = entry.arrival - st.replay_clock->arrival;
    gap = std::clamp<base::Duration>(gap, base::Duration::zero(), kMaxReplayGap);
    return st.replay_clock->replayed + gap;
}

}  // namespace

void drop_pending_typing(HidBackendState& st, std::string_view reason) {
    if (st.queue.empty() && st.held_wheels.empty()) return;
    const std::size_t events = st.queue.size();
    const std::size_t wheels = st.held_wheels.size();
    st.queue.clear();
    st.held_wheels.clear();
    ++st.queue_changes;
    HLOG_DEBUG(kTyping, "game text: pending typing and the input queued behind it dropped", {"reason", reason},
               {"texts", 0}, {"chars", 0}, {"events", events}, {"wheels", wheels});
    st.replay_clock.reset();
}

void hold_wheel(HidBackendState& st, const protocol::input::Wheel& wheel) {
    if (st.held_wheels.size() >= kMaxHeldWheels) {
        st.held_wheels.pop_front();
        ++st.wheels_dropped;
        HLOG_TRACE(kTyping, "game wheel dropped: too many wait for the typing's modifiers");
    }
    st.held_wheels.push_back(wheel);
    HLOG_TRACE(kTyping, "game wheel waits for the typing's modifiers", {"held", st.held_wheels.size()});
}

void send_held_wheels(DeviceRoute& route, base::Instant now) {
    HidBackendState& st = route.state;
    if (st.held_wheels.empty()) return;
    if (!queued_input_may_proceed(st, route.cursor.foreground_window(), now)) return;
    auto wheels = std::move(st.held_wheels);
    st.held_wheels.clear();
    HLOG_TRACE("halvern_input::fakerinput", "held wheels sent: the typing's modifiers are up",
               {"wheels", wheels.size()});
    for (const auto& wheel : wheels) {
        if (auto r = route_device_event(route, wheel, now); !r) log_rejected_input(*st.limits, r.error(), now);
    }
}

void flush_queued_input(DeviceRoute& route, base::Instant now, std::string_view why) {
    HidBackendState& st = route.state;
    HLOG_WARN("halvern_input::fakerinput", "game text: everything queued is sent at once, text by Unicode",
              {"why", why}, {"queued", st.queue.size()});
    st.flushing = true;
    while (!st.queue.empty()) {
        QueuedInput entry = std::move(st.queue.front());
        st.queue.pop_front();
        ++st.queue_changes;
        if (auto r = route_device_event(route, entry.event, now); !r) log_rejected_input(*st.limits, r.error(), now);
    }
    st.flushing = false;
    st.replay_clock.reset();
}

std::optional<base::Instant> type_queued_text(DeviceRoute& route, SystemHeldInput& held, base::Instant now) {
    HidBackendState& st = route.state;
    if (auto look = next_button_watch_look(st.watch); look && *look <= now) {
        WatchContext watch{st, route.cursor, held};
        look_at_button_watches(watch, now);
    }
    while (true) {
        if (st.queue.empty()) {
            send_held_wheels(route, now);
            st.replay_clock.reset();
            return next_button_watch_look(st.watch);
        }
        const base::Instant due = due_at(st, st.queue.front(), now);
        if (due > now) return earlier(due, next_button_watch_look(st.watch));
        if (!queued_input_may_proceed(st, route.cursor.foreground_window(), now)) {
            // It dropped the queue; what is left (normally nothing) is looked at again.
            if (!st.queue.empty()) drop_pending_typing(st, "queued input may not proceed");
            continue;
        }
        QueuedInput entry = std::move(st.queue.front());
        st.queue.pop_front();
        ++st.queue_changes;
        st.replaying_arrival = entry.arrival;
        auto r = route_device_event(route, entry.event, now);
        st.replaying_arrival.reset();
        st.replay_clock = HidBackendState::ReplayClock{entry.arrival, now};
        if (!r) log_rejected_input(*st.limits, r.error(), now);
    }
}

}  // namespace halvern::input
