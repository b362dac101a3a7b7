/*
 * Moves agent messages from the outbox channel to whichever signaling link is current, and keeps
 * the holdable ones in a deque between links. One coroutine picks the next control or outbox event
 * and finishes it before taking another, so link_up, forward, barrier and retire can share the
 * Relay's state without a lock. A message comes in through send_or_hold, reaches forward, and from
 * there goes to the link's sender or through hold_message into the hold, which link_up empties.
 * retire is the one place where a link stops being current; it puts the messages handed back at
 * the front of the hold. The total tally runs for the task's life, while since_down starts again
 * at each link-up.
 */
#include "core/orchestrator/relay/relay.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "transport/signaling/log_target.hpp"

namespace halvern::core::relay {

namespace rt = base::rt;
using transport::signaling::message_session;
using transport::signaling::some_or_none;
using transport::signaling::whole_ms;

namespace {

constexpr std::string_view kTarget = "halvern_core::relay";

// Null for any other kind and for a session report that is not final. The pointer goes into m, so
// use it before m is moved from.
const AgentToServer::SessionStats* final_report(const AgentToServer& m) {
    const auto* stats = std::get_if<AgentToServer::SessionStats>(&m.v);
    return stats && stats->final ? stats : nullptr;
}

// For log fields: "-" stands for a message without a session.
std::string_view session_of(const AgentToServer& m) { return message_session(m).value_or("-"); }

// The relay's steps, on the relay task.
class RelayTask {
public:
    // Keeps a reference to the Relay and dereferences its timers at once, so the Relay must
    // outlive this object and its timers pointer must be set.
    explicit RelayTask(Relay& r) : r_(r), timers_(*r.timers) {}

    rt::Awaitable<Tally> run();

private:
    [[nodiscard]] base::Instant now() const { return timers_.now(); }
    [[nodiscard]] std::optional<std::uint64_t> current_id() const {
        return r_.current ? std::optional<std::uint64_t>(r_.current->id) : std::nullopt;
    }

    rt::Awaitable<void> apply(RelayControl control);
    rt::Awaitable<void> link_up(RelayLink link);
    rt::Awaitable<void> barrier(Barrier barrier);
    rt::Awaitable<void> forward(AgentToServer message);
    rt::Awaitable<void> retire(std::string_view why);
    void hold_message(AgentToServer message);
    void drop_stale(const AgentToServer& message, std::string_view when);
    void trim();
    void expire_finals();

    // Adds to both tallies. Forwarded and delivered messages bypass this and go to the total
    // alone, so since_down tells what an outage did, not what a link carried.
    void count(std::uint64_t Tally::*counter, std::uint64_t n = 1) {
        r_.since_down.*counter += n;
        r_.total.*counter += n;
    }

    Relay& r_;
    rt::Timers& timers_;
};

rt::Awaitable<Tally> RelayTask::run() {
    HLOG_DEBUG(kTarget, "signaling relay started", {"hold_cap", r_.hold_cap},
               {"handback_wait_ms", whole_ms(r_.handback_wait)});
    // An empty optional in either event means that its channel has closed, which ends the loop.
    struct ControlEvent {
        std::optional<RelayControl> item;
    };
    struct OutboxEvent {
        std::optional<AgentToServer> message;
    };
    using Event = std::variant<ControlEvent, OutboxEvent>;
    std::string_view why;
    for (;;) {
        // Control first, always: a link change queued before a message takes
        // effect before that message is forwarded.
        Event event = co_await rt::select<Event>(
            rt::on(r_.control, [](std::optional<RelayControl> c) { return Event{ControlEvent{std::move(c)}}; }),
            rt::on(r_.outbox, [](std::optional<AgentToServer> m) { return Event{OutboxEvent{std::move(m)}}; }));
        if (auto* control = std::get_if<ControlEvent>(&event)) {
            if (!control->item) {
                why = "the orchestrator is gone";
                break;
            }
            co_await apply(std::move(*control->item));
            continue;
        }
        // A reference into the event: the loop below may move the message out early and reset it.
        auto& message = std::get<OutboxEvent>(event).message;
        if (!message) {
            why = "every outbox sender is gone";
            break;
        }
        // A barrier among them came after the message in hand was queued:
        // that message goes first, or the barrier's drain sent later ones
        // ahead of it (at an exit, a waiting request's end before the live
        // session's, and the goodbye could pass it).
        while (auto queued = r_.control.try_recv()) {
            if (message && std::holds_alternative<Barrier>(*queued)) {
                co_await forward(std::move(*message));
                message.reset();
            }
            // A link-up taken here makes the new link current before the message in hand is
            // forwarded; a link-down for the current link sends that message to the hold instead.
            co_await apply(std::move(*queued));
        }
        // Empty when a barrier above has already sent it on.
        if (message) co_await forward(std::move(*message));
    }
    // Stopping does not retire the current link or wait for a hand-back, and whatever the hold
    // still has is given up.
    HLOG_DEBUG(kTarget, "signaling relay stopped", {"why", why}, {"connected", r_.current.has_value()},
               {"held_discarded", r_.hold.size()}, {"total", r_.total.text()});
    co_return r_.total;
}

rt::Awaitable<void> RelayTask::apply(RelayControl control) {
    if (auto* up = std::get_if<LinkUp>(&control)) {
        co_await link_up(std::move(up->link));
    } else if (auto* down = std::get_if<LinkDown>(&control)) {
        // The id is compared because a link may already have been retired, by a refusal or by a
        // newer link. A late down for link 1 must not end link 2.
        if (r_.current && r_.current->id == down->id) {
            co_await retire("its connection ended");
        } else {
            HLOG_DEBUG(kTarget, "down for a signaling link that is not current (already retired): ignored",
                       {"id", down->id}, {"current", some_or_none(current_id())});
        }
    } else {
        co_await barrier(std::move(std::get<Barrier>(control)));
    }
}

rt::Awaitable<void> RelayTask::link_up(RelayLink link) {
    if (r_.current) {
        HLOG_WARN(kTarget, "a signaling link came up while another was still current: retiring the old one first",
                  {"old", r_.current->id}, {"new", link.id});
        co_await retire("replaced by a newer link");
    }
    // Read after a possible retire, which sets down_since again and may wait for a hand-back. For
    // the first link the time runs from new_relay.
    const base::Instant t = now();
    const std::uint64_t down_ms = whole_ms(t - r_.down_since);
    // Must come before the tally is taken below, so that reports expired now are counted in the
    // outage that is ending, and before the hold's size is read, so that they don't count as held.
    expire_finals();

    // Takes the outage's counts and zeroes them in one step; the next outage's first overflow then
    // warns again.
    const Tally taken = std::exchange(r_.since_down, Tally{});
    const bool first = r_.link_ups == 0;
    ++r_.link_ups;
    const std::size_t held_at_up = r_.hold.size();

    std::uint64_t delivered = 0;
    bool refused = false;
    while (!r_.hold.empty()) {
        auto sent = link.sender.try_send(std::move(r_.hold.front()));
        r_.hold.pop_front();
        if (!sent) {
            AgentToServer back = std::move(sent.error().value);
            HLOG_DEBUG(kTarget, "the new signaling link refused a held message: it is already gone", {"link", link.id},
                       {"kind", back.kind()}, {"session", session_of(back)});
            // Back to the front, where it came from, so the hold keeps its order for the next
            // link.
            r_.hold.push_front(std::move(back));
            refused = true;
            break;
        }
        ++delivered;
    }
    r_.total.delivered += delivered;
    const std::uint64_t id = link.id;
    // The link becomes current even after a refusal, because retire works on the current link and
    // has to collect that link's hand-back. Held messages were sent before this, so they precede
    // anything forwarded on it.
    r_.current = std::move(link);

    if (taken.any() || held_at_up > 0) {
        HLOG_INFO(kTarget, "signaling link up: what was held while it was down is delivered, in order", {"link", id},
                  {"first", first}, {"down_ms", down_ms}, {"delivered", delivered}, {"held", taken.held},
                  {"handed_back", taken.handed_back}, {"dropped_stats", taken.dropped_stats},
                  {"dropped_other", taken.dropped_other}, {"overflowed", taken.overflowed},
                  {"finals_expired", taken.finals_expired});
    } else {
        HLOG_DEBUG(kTarget, "signaling link up; nothing was held or dropped while it was down", {"link", id},
                   {"first", first}, {"down_ms", down_ms});
    }
    // Messages this link accepted but never wrote may come back here, and they go ahead of the
    // refused one.
    if (refused) co_await retire("it refused a held message");
}

// Rebuilds the hold without the final reports that are too old, keeping the order of the rest. It
// runs at a link-up, so an old report stays in the hold, and counts against the cap, until then.
void RelayTask::expire_finals() {
    if (std::none_of(r_.hold.begin(), r_.hold.end(), [](const AgentToServer& m) { return final_report(m) != nullptr; })) {
        return;
    }
    const base::Instant t = now();
    const std::uint64_t window_ms = whole_ms(r_.report_window);
    std::deque<AgentToServer> kept;
    while (!r_.hold.empty()) {
        AgentToServer m = std::move(r_.hold.front());
        r_.hold.pop_front();
        const auto* report = final_report(m);
        if (!report) {
            kept.push_back(std::move(m));
            continue;
        }
        auto seen = r_.finals_seen.find(report->session_id);
        if (seen != r_.finals_seen.end()) {
            // Clamped to zero, so a clock reading earlier than the first sight can't give a
            // negative age. The limit is inclusive: with a 60 s window, 60000 ms is kept and 60001
            // ms is dropped.
            const base::Duration age = t > seen->second ? t - seen->second : base::Duration::zero();
            if (age <= r_.report_window) {
                HLOG_DEBUG(kTarget, "final session report still within the server's window: delivered",
                           {"session", report->session_id}, {"held_ms", whole_ms(age)}, {"window_ms", window_ms});
                // The first-seen entry stays. If this link hands the report back unsent, its age
                // still counts from the first sight.
                kept.push_back(std::move(m));
                continue;
            }
            HLOG_INFO(kTarget,
                      "final session report dropped: held past the server's window for late reports (it would store "
                      "nothing)",
                      {"session", report->session_id}, {"held_ms", whole_ms(age)}, {"window_ms", window_ms});
            r_.finals_seen.erase(seen);
        } else {
            // No first sight on record: forward forgets entries older than two windows, so the age
            // can't be given and held_ms is left out.
            HLOG_INFO(kTarget,
                      "final session report dropped: held past the server's window for late reports (it would store "
                      "nothing)",
                      {"session", report->session_id}, {"window_ms", window_ms});
        }
        count(&Tally::finals_expired);
    }
    r_.hold = std::move(kept);
}

rt::Awaitable<void> RelayTask::barrier(Barrier barrier) {
    // Only what was queued when the barrier came: senders that go on
    // queueing cannot keep it from answering.
    const std::size_t queued = r_.outbox.len();
    std::uint64_t drained = 0;
    while (drained < queued) {
        auto next = r_.outbox.try_recv();
        if (!next) break;
        ++drained;
        co_await forward(std::move(*next));
    }
    HLOG_DEBUG(kTarget, "signaling relay: barrier — everything queued before it is forwarded", {"drained", drained},
               {"link", some_or_none(current_id())}, {"held", r_.hold.size()});
    // The link id is read after the drain, so a link retired during the drain is reported as none.
    // A failed send just means that nobody is waiting for the answer.
    if (auto answered = barrier.reply.send(BarrierReply{current_id(), drained}); !answered) {
        HLOG_DEBUG(kTarget, "signaling relay: the barrier's asker stopped waiting");
    }
}

rt::Awaitable<void> RelayTask::forward(AgentToServer message) {
    if (const auto* report = final_report(message)) {
        const base::Instant t = now();
        // Purging here bounds the map without a timer. With a 60 s window, an entry 121 s old goes
        // when the next final report of any session passes. It runs before the insert, so an entry
        // that old for the same session starts afresh.
        std::erase_if(r_.finals_seen, [&](const auto& entry) {
            const base::Duration age = t > entry.second ? t - entry.second : base::Duration::zero();
            return age > 2 * r_.report_window;
        });
        r_.finals_seen.try_emplace(report->session_id, t);  // a report seen again keeps its first instant
    }
    if (!r_.current) {
        hold_message(std::move(message));
        co_return;
    }
    auto sent = r_.current->sender.try_send(std::move(message));
    if (sent) {
        ++r_.total.forwarded;
        co_return;
    }
    // A failed try_send gives the message back inside its error, so it can still be held.
    AgentToServer refused = std::move(sent.error().value);
    HLOG_DEBUG(kTarget, "the signaling pump refused a message: its connection is gone", {"link", r_.current->id},
               {"kind", refused.kind()}, {"session", session_of(refused)});
    // What the pump hands back goes into the hold ahead of the refused one.
    co_await retire("its pump refused a message");
    hold_message(std::move(refused));
}

void RelayTask::hold_message(AgentToServer message) {
    // The gate that keeps stale kinds out of the hold; retire makes the same check for handed-back
    // messages.
    if (!is_holdable(message)) {
        drop_stale(message, "signaling is down");
        return;
    }
    const auto* stats = std::get_if<AgentToServer::SessionStats>(&message.v);
    // Logged before the push, since the push moves the message away; hence the size plus one.
    HLOG_DEBUG(kTarget, "signaling is down: message held for the next connection", {"kind", message.kind()},
               {"session", session_of(message)}, {"final_report", stats != nullptr && stats->final},
               {"held", r_.hold.size() + 1});
    r_.hold.push_back(std::move(message));
    count(&Tally::held);
    // May drop the oldest message at once, so one message can be counted as held and later as
    // overflowed.
    trim();
}

void RelayTask::drop_stale(const AgentToServer& message, std::string_view when) {
    // Final reports are holdable and never get here, so dropped_stats counts non-final ones.
    count(message.is<AgentToServer::SessionStats>() ? &Tally::dropped_stats : &Tally::dropped_other);
    HLOG_DEBUG(kTarget, "message dropped: it would be stale by the time a connection is back", {"when", when},
               {"kind", message.kind()}, {"session", session_of(message)});
}

void RelayTask::trim() {
    while (r_.hold.size() > r_.hold_cap) {
        AgentToServer oldest = std::move(r_.hold.front());
        r_.hold.pop_front();
        // Read before the count goes up, otherwise no drop would look like the first. One warning
        // per outage, then debug lines.
        const bool first_drop = r_.since_down.overflowed == 0;
        count(&Tally::overflowed);
        if (first_drop) {
            HLOG_WARN(kTarget,
                      "signaling has been down long enough to fill the hold queue: dropping the oldest held messages",
                      {"cap", r_.hold_cap}, {"kind", oldest.kind()}, {"session", session_of(oldest)});
        } else {
            HLOG_DEBUG(kTarget, "held message dropped: the hold queue is full", {"kind", oldest.kind()},
                       {"session", session_of(oldest)});
        }
    }
}

rt::Awaitable<void> RelayTask::retire(std::string_view why) {
    if (!r_.current) co_return;
    // Moved out and cleared before the wait below, so that current_id and forward see no link from
    // here on.
    RelayLink link = std::move(*r_.current);
    r_.current.reset();
    {
        // Dropping the sender closes the pump's queue.
        auto sender = std::move(link.sender);
    }
    // Set before waiting for the hand-back, so the logged down time includes that wait.
    r_.down_since = now();

    std::vector<AgentToServer> list;
    // The relay takes no other event while it waits, so handback_wait is also the longest that one
    // retire can hold up the queue.
    auto handed = co_await link.handback.recv(timers_.after(r_.handback_wait));
    if (handed) {
        list = std::move(*handed);
    } else if (handed.error() == rt::RecvError::timed_out) {
        HLOG_WARN(kTarget,
                  "the signaling pump did not hand back its unsent messages in time: whatever it still had is lost",
                  {"link", link.id}, {"wait_ms", whole_ms(r_.handback_wait)});
    } else {
        HLOG_DEBUG(kTarget, "the signaling pump ended without handing anything back", {"link", link.id});
    }
    std::vector<AgentToServer> kept;
    for (auto& m : list) {
        if (!is_holdable(m)) {
            drop_stale(m, "handed back unsent by the dying connection");
            continue;
        }
        HLOG_DEBUG(kTarget, "handed back unsent by the dying connection: held for the next one", {"link", link.id},
                   {"kind", m.kind()}, {"session", session_of(m)});
        kept.push_back(std::move(m));
    }
    // The size still counts every message handed back: moving from the elements leaves them in the
    // list.
    count(&Tally::handed_back, list.size());
    count(&Tally::held, kept.size());
    // They are older than what the hold has: ahead of it, in their order.
    r_.hold.insert(r_.hold.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    // Trims from the front, so when the hold is over its cap the messages just handed back are the
    // first to go.
    trim();
    if (!list.empty() || !r_.hold.empty()) {
        HLOG_INFO(kTarget, "signaling link retired: session messages are held until the next connection",
                  {"link", link.id}, {"why", why}, {"handed_back", list.size()}, {"held", r_.hold.size()});
    } else {
        HLOG_DEBUG(kTarget, "signaling link retired; nothing was in flight", {"link", link.id}, {"why", why});
    }
}

}  // namespace

bool Tally::any() const {
    return forwarded || held || delivered || handed_back || dropped_stats || dropped_other || overflowed ||
           finals_expired;
}

std::string Tally::text() const {
    return fmt::format(
        "Tally {{ forwarded: {}, held: {}, delivered: {}, handed_back: {}, dropped_stats: {}, dropped_other: {}, "
        "overflowed: {}, finals_expired: {} }}",
        forwarded, held, delivered, handed_back, dropped_stats, dropped_other, overflowed, finals_expired);
}

bool is_holdable(const AgentToServer& message) {
    using A = AgentToServer;
    // Session reports are tested last through final_report, because their kind alone doesn't
    // decide it.
    return message.is<A::PairingCancel>() || message.is<A::Unbind>() || message.is<A::OwnerRequest>() ||
           message.is<A::OwnerRequestCancel>() || message.is<A::Sdp>() || message.is<A::Ice>() ||
           message.is<A::SessionEnd>() || final_report(message) != nullptr;
}

NewRelay new_relay(rt::Timers& timers) {
    auto [outbox_tx, outbox_rx] = rt::unbounded_channel<AgentToServer>();
    auto [control_tx, control_rx] = rt::unbounded_channel<RelayControl>();
    // Positional, so the values must follow the order of Relay's fields. A field added or moved
    // there has to be matched here.
    Relay relay{{}, timers.now(), std::chrono::seconds(1), std::chrono::seconds(60), std::move(outbox_rx),
                std::move(control_rx), {}, std::nullopt, 0, {}, {}, 256, &timers};
    return NewRelay{std::move(outbox_tx), std::move(control_tx), std::move(relay)};
}

rt::Awaitable<Tally> relay_outbox(Relay relay) {
    // The task refers to the parameter, which lives in this coroutine's frame until run has
    // finished.
    RelayTask task(relay);
    co_return co_await task.run();
}

bool send_or_hold(const rt::Sender<AgentToServer>& outbox, AgentToServer message) {
    auto sender = outbox;
    auto sent = sender.try_send(std::move(message));
    // True means queued for the relay, not sent to the backend: the relay may still hold or drop
    // it.
    if (sent) return true;
    const AgentToServer& dropped = sent.error().value;
    HLOG_DEBUG(kTarget, "the signaling relay is gone (the agent is stopping): message not sent",
               {"kind", dropped.kind()}, {"session", session_of(dropped)});
    return false;
}

}  // namespace halvern::core::relay
