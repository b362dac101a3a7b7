/*
 * Runs a session's clipboard task and keeps the PC side's state in step with what the viewer was
 * last told. The loop waits on the viewer's messages, the clipboard's changes and a one-second
 * tick, and handles one event to its end before it waits again, so the handlers share the session
 * state without a lock. State changes go through update_watching, which opens or drops the
 * subscription and may find the clipboard unreachable; the state is therefore computed again
 * afterwards, and that result is what gets sent. Messages to the viewer are serialized in one
 * place and leave through the peer's queue.
 */
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/interval.hpp"
#include "base/runtime/select.hpp"
#include "core/session/clipboard/sync_task.hpp"

namespace halvern::core::clipboard {

namespace rt = base::rt;
using protocol::AgentDataMessage;

// A ring: once eight numbers are held, the ninth push lands in slot 0 and the oldest number is
// forgotten.
void OwnWrites::push(std::uint32_t seq) {
    seqs_[next_] = seq;
    next_ = (next_ + 1) % kCapacity;
    if (count_ < kCapacity) ++count_;
}

bool OwnWrites::holds(std::uint32_t seq) const {
    // Only filled slots are compared. The empty ones hold zero and would otherwise match a change
    // numbered 0.
    for (std::size_t i = 0; i < count_; ++i) {
        if (seqs_[i] == seq) return true;
    }
    return false;
}

std::string_view pc_text(ClipboardPcState pc) { return protocol::wire_text(pc); }
std::string_view refusal_text(ClipboardRefusal why) { return protocol::wire_text(why); }

ClipboardSession new_clipboard_session(std::string session,
                                       std::shared_ptr<halvern::clipboard::ClipboardService> service,
                                       std::function<bool()> reads_primary_monitor,
                                       std::shared_ptr<ClipboardPeer> peer, rt::BlockingPool& pool,
                                       rt::Timers& timers) {
    ClipboardSession s;
    s.session = std::move(session);
    // Must come before the move on the next line, which leaves `service` null. The mode is
    // likewise asked for before its function is moved.
    s.unavailable = service == nullptr;
    s.service = std::move(service);
    s.game_only = !reads_primary_monitor();
    s.reads_primary_monitor = std::move(reads_primary_monitor);
    s.peer = std::move(peer);
    // Pool and timers are kept as plain pointers, so both must outlive the session's task.
    s.pool = &pool;
    s.timers = &timers;
    return s;
}

// Unavailable outranks game-only: a clipboard that cannot be reached takes no text in either
// direction.
ClipboardPcState SyncTask::pc() const {
    if (s_.unavailable) return ClipboardPcState::Unavailable;
    return s_.game_only ? ClipboardPcState::ToPcOnly : ClipboardPcState::Ready;
}

// Refreshes the stored mode and counts real flips only. It sends nothing and leaves the
// subscription alone; callers follow it with update_watching.
void SyncTask::check_game_only_flip(std::string_view why) {
    const bool game_only = !s_.reads_primary_monitor();
    const bool was = s_.game_only;
    s_.game_only = game_only;
    if (game_only == was) return;
    ++s_.counters.flips;
    HLOG_DEBUG(kLogTarget,
               fmt::format("clipboard: the game-only mode flipped on the PC: {}",
                           game_only ? "PC → viewer stops at once (nothing read, a text still queued taken back); "
                                       "the viewer's text still goes to the PC"
                                     : "PC → viewer resumes with the clipboard's changes from now on, never what is "
                                       "on it now; the viewer's text goes to the PC as before"),
               {"session", s_.session}, {"game_only", game_only}, {"wanted", s_.wanted},
               {"watching", s_.subscription.has_value()}, {"why", why});
}

rt::Awaitable<void> SyncTask::publish_sync_state(std::string_view why) {
    check_game_only_flip(why);
    const ClipboardSession::Told now_pair{on(), pc()};
    // A matching state is not enough to stop here: the subscription must also agree with it, or
    // watching would stay wrong while the viewer's view looks right.
    if (s_.told && *s_.told == now_pair && s_.subscription.has_value() == watching_wanted()) co_return;
    co_await update_watching(now_pair.on, now_pair.pc, why);
    // Computed afresh, because update_watching can set `unavailable`. If the state was ready and
    // the subscription fails, the viewer is told the failed state and not the one that was hoped
    // for.
    const ClipboardSession::Told after{on(), pc()};
    // Nothing is volunteered before the viewer's first cb_sync; on_sync answers that one itself.
    if (s_.heard && (!s_.told || *s_.told != after)) {
        HLOG_INFO(kLogTarget, "clipboard: sync state changed on the PC; the viewer is told", {"session", s_.session},
                  {"on", after.on}, {"pc", pc_text(after.pc)}, {"wanted", s_.wanted}, {"game_only", s_.game_only},
                  {"why", why});
        co_await send_clipboard_state(after.on, after.pc);
    }
}

// Brings the subscription in line with the given state. Failures are not returned: they show as
// `unavailable`, so callers must read the state again after this call.
rt::Awaitable<void> SyncTask::update_watching(bool on_now, ClipboardPcState pc_now, std::string_view why) {
    const bool wanted_watch = on_now && pc_now == ClipboardPcState::Ready;
    if (!wanted_watch) {
        if (s_.subscription) {
            // Dropped before the wait in take_back, so no receiver is held while the peer is
            // asked.
            s_.subscription.reset();
            HLOG_DEBUG(kLogTarget, "clipboard: watching stops; the PC's clipboard is not read for this session",
                       {"session", s_.session}, {"on", on_now}, {"pc", pc_text(pc_now)}, {"wanted", s_.wanted},
                       {"why", why});
        }
        co_await take_back(on_now, pc_now, why);
        // Sync is on but nothing is to be watched, as in game-only mode. The viewer's text still
        // needs the listener, so one trial subscription finds out whether it can be had.
        // `listener_up` keeps later calls from trying again.
        if (on_now && !s_.listener_up) {
            if (!s_.service) {
                s_.unavailable = true;
                co_return;
            }
            auto probe = s_.service->subscribe_changes();
            if (probe) {
                s_.listener_up = true;  // the probe's receiver goes at once: nothing is watched
                HLOG_DEBUG(kLogTarget,
                           "clipboard: the clipboard's listener is up (it writes the viewer's text); its changes are "
                           "not watched in game-only mode",
                           {"session", s_.session});
            } else {
                HLOG_WARN(kLogTarget,
                          fmt::format("clipboard: this PC's clipboard cannot be reached ({}); sync is unavailable",
                                      probe.error()),
                          {"session", s_.session});
                s_.unavailable = true;
            }
        }
        co_return;
    }
    // A live subscription is kept as it is: a new one would miss changes already waiting in the
    // old one and forget the last seen number.
    if (s_.subscription) co_return;
    if (!s_.service) {
        s_.unavailable = true;
        co_return;
    }
    auto subscription = s_.service->subscribe_changes();
    if (!subscription) {
        HLOG_WARN(kLogTarget,
                  fmt::format("clipboard: this PC's clipboard cannot be watched ({}); sync is unavailable",
                              subscription.error()),
                  {"session", s_.session});
        s_.unavailable = true;
        co_return;
    }
    s_.subscription.emplace(std::move(*subscription));
    s_.listener_up = true;
    // The first change the new receiver hears must not be taken for a repeat of one heard through
    // an earlier receiver.
    s_.last_seen_seq.reset();
    HLOG_DEBUG(kLogTarget,
               "clipboard: watching starts; changes from now on go to the viewer, never what is on the clipboard now",
               {"session", s_.session}, {"why", why});
}

rt::Awaitable<void> SyncTask::take_back(bool on_now, ClipboardPcState pc_now, std::string_view why) {
    if (!s_.handed) co_return;
    // Copied and cleared before the wait, so each handed text is taken back at most once and a
    // second call returns at the top. The counter counts these requests, not texts that were
    // really stopped, since the peer may have sent everything by then.
    const ClipboardSession::Handed handed = *s_.handed;
    s_.handed.reset();
    ++s_.counters.revoked;
    HLOG_DEBUG(kLogTarget,
               "clipboard: PC → viewer stopped: what is still queued of the PC's text is taken back unsent (the peer "
               "says how much); one cut short is abandoned by the viewer's joiner",
               {"session", s_.session}, {"id", handed.id}, {"chunks", handed.chunks}, {"bytes", handed.bytes},
               {"handed_ms", signed_ms_between(handed.when, now())}, {"pc", pc_text(pc_now)}, {"on", on_now},
               {"why", why});
    if (!co_await s_.peer->revoke_reliable()) {
        HLOG_DEBUG(kLogTarget, "clipboard: nothing to take back, the peer has ended", {"session", s_.session});
    }
}

rt::Awaitable<void> SyncTask::send_clipboard_state(bool on_now, ClipboardPcState pc_now) {
    // Recorded before the send, so publish_sync_state does not repeat the same state, even when
    // the peer turns out to have ended.
    s_.told = ClipboardSession::Told{on_now, pc_now};
    std::vector<AgentDataMessage> messages;
    messages.emplace_back(protocol::agent::ClipboardState{on_now, pc_now});
    // Not revocable: a take-back of the PC's text must leave state messages in the queue.
    co_await send_clipboard_message(std::move(messages), "cb_state", false);
}

// All or nothing: the texts reach the peer in one call after each has been serialized, so one
// failure drops the whole set and the viewer never gets part of a text from here.
rt::Awaitable<void> SyncTask::send_clipboard_message(std::vector<AgentDataMessage> messages, std::string_view kind,
                                                     bool revocable) {
    std::vector<std::string> texts;
    texts.reserve(messages.size());
    for (const auto& m : messages) {
        auto text = protocol::encode_agent_data_message(m);
        if (!text) {
            HLOG_WARN(kLogTarget, log::format("clipboard: a message not serialized: {}", text.error().display()),
                      {"session", s_.session}, {"kind", kind});
            co_return;
        }
        texts.push_back(std::move(*text));
    }
    const std::size_t count = texts.size();
    if (!co_await s_.peer->send_reliable(std::move(texts), revocable)) {
        HLOG_DEBUG(kLogTarget, "clipboard: not sent, the peer has ended", {"session", s_.session}, {"kind", kind},
                   {"count", count});
    }
}

rt::Awaitable<void> SyncTask::on_sync(bool asked) {
    // From here on publish_sync_state may tell the viewer of changes unasked.
    s_.heard = true;
    s_.wanted = asked;
    check_game_only_flip("the viewer's cb_sync");
    // Turning sync on is the way back after a failure. Both flags are cleared so that
    // update_watching really tries the clipboard again. Without a service there is nothing to try,
    // and the session stays unavailable.
    if (asked && s_.unavailable && s_.service) {
        HLOG_DEBUG(kLogTarget, "clipboard: watching is tried again", {"session", s_.session});
        s_.unavailable = false;
        s_.listener_up = false;
    }
    co_await update_watching(on(), pc(), "the viewer's cb_sync");
    // Read after update_watching, which may have just failed; the answer must carry the outcome.
    const bool on_after = on();
    const ClipboardPcState pc_after = pc();
    std::string_view answered = "off: the viewer's switch";
    if (on_after && pc_after == ClipboardPcState::Ready) {
        answered = "both ways";
    } else if (on_after && pc_after == ClipboardPcState::ToPcOnly) {
        answered = "towards the PC only: game-only mode";
    } else if (!on_after && s_.unavailable) {
        answered = "off: the clipboard cannot be reached";
    }
    HLOG_INFO(kLogTarget,
              fmt::format("clipboard: the viewer {} sync; answered ({})", asked ? "turned on" : "turned off",
                          answered),
              {"session", s_.session}, {"asked", asked}, {"on", on_after}, {"pc", pc_text(pc_after)},
              {"game_only", s_.game_only});
    if (!asked) drop_assembly_for_sync_off();
    // Sent even when nothing changed, because each cb_sync gets an answer.
    co_await send_clipboard_state(on_after, pc_after);
}

// Drops the subscription and logs the totals. Ending the loop is left to the caller, which returns
// right after.
void SyncTask::end(std::string_view why) {
    s_.subscription.reset();
    const auto& c = s_.counters;
    HLOG_DEBUG(kLogTarget, "clipboard: the session's task ends; nothing more is read or written for it",
               {"session", s_.session}, {"why", why}, {"wanted", s_.wanted}, {"game_only", s_.game_only},
               {"set", c.set}, {"set_bytes", c.set_bytes}, {"set_to_pc_only", c.set_to_pc_only},
               {"set_refused", c.set_refused}, {"sent", c.sent}, {"sent_bytes", c.sent_bytes},
               {"skipped", c.skipped}, {"revoked", c.revoked}, {"flips", c.flips});
}

namespace {

// An empty item means that the inbound channel has closed.
struct Inbound {
    std::optional<ClipboardInput> item;
};
struct Change {
    std::expected<std::uint32_t, rt::BroadcastRecvError> change;
};
struct Tick {};
using Event = std::variant<Inbound, Change, Tick>;

}  // namespace

rt::Awaitable<void> SyncTask::run(rt::Receiver<ClipboardInput> inbound) {
    HLOG_DEBUG(kLogTarget, "clipboard: the session's task is up; off until the viewer turns sync on",
               {"session", s_.session}, {"backend", s_.service != nullptr}, {"game_only", s_.game_only});
    rt::Interval tick(*s_.timers, std::chrono::seconds(1), now());
    // A receiver to stand in while none is held: its branch is disabled.
    std::optional<halvern::clipboard::ChangeReceiver> idle;
    for (;;) {
        // The remainder is 0, 1 or 2, one value for each of the three branches, so no fixed branch
        // leads every round.
        const std::size_t first = random_.next_u64() % 3;
        // Looked up again each round, since the handlers below can drop or replace the
        // subscription and a pointer kept from an earlier round would dangle.
        halvern::clipboard::ChangeReceiver* changes = s_.subscription ? &*s_.subscription : nullptr;
        if (!changes) {
            // Made once, on first need. Its sender is a temporary that is gone at once, so this
            // receiver would report a closed channel if its branch were enabled.
            if (!idle) idle.emplace(rt::Broadcast<std::uint32_t>(1).subscribe());
            changes = &*idle;
        }
        Event event = co_await rt::select_from<Event>(
            first, rt::on(inbound, [](std::optional<ClipboardInput> in) { return Event{Inbound{std::move(in)}}; }),
            rt::when(s_.subscription.has_value(),
                     rt::on(*changes,
                            [](std::expected<std::uint32_t, rt::BroadcastRecvError> c) {
                                return Event{Change{std::move(c)}};
                            })),
            rt::on(tick, [](base::Instant) { return Event{Tick{}}; }));
        if (auto* in = std::get_if<Inbound>(&event)) {
            // The closed channel is the immediate way out; the flag checked on the tick is the
            // other one.
            if (!in->item) {
                end("the session's input task ended");
                co_return;
            }
            if (auto* sync = std::get_if<ClipboardInput::Sync>(&in->item->what)) {
                co_await on_sync(sync->on);
            } else {
                co_await on_chunk(std::move(std::get<protocol::ClipboardChunk>(in->item->what)));
            }
        } else if (auto* change = std::get_if<Change>(&event)) {
            co_await on_change(std::move(change->change));
        } else {
            // A late tick sets the schedule from itself: no catch-up ticks.
            tick.reset();
            // Looked at only on a tick, so the task can outlive the session's end by about a
            // second.
            if (session_over_->load(std::memory_order_acquire)) {
                end("the session ended");
                co_return;
            }
            // The tick is what notices a mode flip when neither the viewer nor the clipboard
            // stirs. With no change, this returns without sending.
            co_await publish_sync_state("the game-only mode changed on the PC");
        }
    }
}

rt::Awaitable<void> run_clipboard_sync(ClipboardSession state, rt::Receiver<ClipboardInput> inbound,
                                       std::shared_ptr<const std::atomic<bool>> session_over, std::uint64_t seed) {
    // The task object lives in this coroutine's frame, so the session state it was given lasts
    // until run has returned.
    SyncTask task(std::move(state), std::move(session_over), seed);
    co_await task.run(std::move(inbound));
}

void forward_clipboard_message(rt::Sender<ClipboardInput>& to_task, const std::string& session,
                               ClipboardInput item) {
    auto refused = to_task.try_send(std::move(item));
    // Despite the variable's name, a true value here means that the channel took the item.
    if (refused) return;
    if (refused.error().why == rt::SendFailure::full) {
        HLOG_DEBUG(kLogTarget, "clipboard: a viewer's message dropped: the clipboard task is behind",
                   {"session", session});
    } else {
        HLOG_DEBUG(kLogTarget, "clipboard: a viewer's message dropped: the clipboard task has ended",
                   {"session", session});
    }
}

}  // namespace halvern::core::clipboard
