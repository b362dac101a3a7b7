#include "core/state/records/agent_events/queue.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "core/state/records/agent_events/file_writer.hpp"
#include "platform/refused_record.hpp"

namespace halvern::core::agent_events {

namespace {

constexpr const char* kAgentTarget = "halvern_core::agent";
constexpr std::size_t kSecureDesktopIndex = 5;

std::uint64_t inc_u64(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }
std::uint32_t inc_u32(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }
std::uint64_t add_u64(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}


bool is_secure_desktop(const Stored& s) { return s.event.kind.index() == kSecureDesktopIndex; }

// The oldest secure_desktop_ended when there is one, else the oldest fact.
std::vector<Stored>::iterator first_to_drop(std::vector<Stored>& events) {
    auto sde = std::find_if(events.begin(), events.end(), is_secure_desktop);
    return sde != events.end() ? sde : events.begin();
}

}  // namespace

std::string outcome_text(const RecordOutcome& outcome) {
    return std::visit(
        [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Queued>) {
                return fmt::format("Queued {{ at: {}, pending: {} }}", o.at, o.pending);
            } else if constexpr (std::is_same_v<T, Duplicate>) {
                return "Duplicate";
            } else {
                return fmt::format("Refused(\"{}\")", o.reason);
            }
        },
        outcome);
}

std::string outcome_text(const std::optional<RecordOutcome>& outcome) {
    return outcome ? outcome_text(*outcome) : "None";
}

AgentEventQueue::AgentEventQueue(std::optional<std::filesystem::path> p, const QueueOptions& options)
    : path(std::move(p)),
      files(options.files ? *options.files : platform::real_files()),
      clock(options.clock ? *options.clock : base::system_clock()) {
    if (path) file_writer = std::make_shared<QueueFileWriter>(*path, files, options.start_thread);
}

QueueSlot& installed_queue() {
    // Never destroyed: its threads may still use it while the process exits.
    static auto* slot = new QueueSlot;
    return *slot;
}

// ---------------------------------------------------------------------------
// Loading

QueueHandle load_agent_event_queue(const base::Result<std::filesystem::path>& data_dir, const QueueOptions& options) {
    if (!data_dir) {
        HLOG_WARN(kAgentEventsTarget, fmt::format("agent events: no data directory ({}); none will be kept", data_dir.error().display()));
        return nullptr;
    }
    auto queue = std::make_shared<AgentEventQueue>(*data_dir / kFileName, options);
    const std::string file = queue->path->string();

    clear_crashed_queue_writes(queue->files, *queue->path);
    auto bytes = queue->files.read(*queue->path);
    if (!bytes) {
        if (bytes.error().kind == platform::FileErrorKind::NotFound) {
            HLOG_DEBUG(kAgentEventsTarget, "agent events: no queue on disk yet", {"file", file});
        } else {
            HLOG_WARN(kAgentEventsTarget,
                      fmt::format("agent events: the queue on disk could not be read ({}); starting empty",
                                  bytes.error().error.context(fmt::format("read {}", file)).display()),
                      {"file", file});
            platform::remove_refused_record(queue->files, *queue->path, bytes.error(), kAgentEventsTarget,
                                            "agent events");
        }
        return queue;
    }
    auto doc = read_queue_document(*bytes);
    if (!doc) {
        HLOG_WARN(kAgentEventsTarget,
                  fmt::format("agent events: the queue on disk is unreadable ({}); starting empty \u2014 what it held "
                              "is lost",
                              doc.error().display()),
                  {"file", file});
        return queue;
    }
    if (doc->v > kFormatVersion) {
        HLOG_DEBUG(kAgentEventsTarget, "agent events: the queue on disk was written by a later build; read as far as this one knows",
                   {"v", doc->v}, {"ours", kFormatVersion});
    }
    if (doc->events_not_a_list) {
        HLOG_WARN(kAgentEventsTarget,
                  "agent events: the queue on disk has no list of events where one belongs; none read");
    }

    std::vector<Stored> kept;
    std::size_t skipped = 0;
    for (const auto& element : doc->elements) {
        auto stored = read_stored(element);
        if (!stored) {
            HLOG_WARN(kAgentEventsTarget,
                      fmt::format("agent events: an event in the queue on disk is unreadable ({}); skipped, the rest kept",
                                  stored.error().display()),
                      {"kind", element_kind_hint(element)});
            ++skipped;
            continue;
        }
        if (auto field = check_agent_event(stored->event)) {
            HLOG_WARN(kAgentEventsTarget, "agent events: an event in the queue on disk fails the contract's checks; skipped, the rest kept",
                      {"kind", kind_name(stored->event.kind)}, {"field", *field});
            ++skipped;
            continue;
        }
        kept.push_back(std::move(*stored));
    }

    std::uint64_t next_id = doc->next_id;
    std::set<std::uint64_t> seen;
    std::size_t renumbered = 0;
    for (auto& s : kept) {
        if (s.id >= next_id || seen.contains(s.id)) {
            s.id = next_id;
            next_id = inc_u64(next_id);
            ++renumbered;
        }
        seen.insert(s.id);
    }
    if (renumbered > 0) {
        HLOG_DEBUG(kAgentEventsTarget,
                   "agent events: ids in the queue on disk repeated or ran past its next id; given new ones",
                   {"renumbered", renumbered});
    }

    std::uint64_t dropped = doc->dropped;
    if (kept.size() > kQueueCap) {
        std::size_t excess = kept.size() - kQueueCap;
        for (std::size_t i = 0; i < excess; ++i) kept.erase(first_to_drop(kept));
        dropped = add_u64(dropped, excess);
        HLOG_WARN(kAgentEventsTarget, "agent events: the queue on disk holds more than the cap; the oldest are dropped",
                  {"cap", kQueueCap}, {"dropped", excess}, {"dropped_ever", dropped});
    }
    if (skipped > 0) {
        HLOG_INFO(kAgentEventsTarget, "agent events: the queue on disk read in part; the events skipped are lost",
                  {"skipped", skipped}, {"kept", kept.size()});
    }
    HLOG_DEBUG(kAgentEventsTarget, "agent events: the queue the last run left read", {"file", file},
               {"waiting", kept.size()}, {"sends_kept", doc->sends.size()}, {"dropped", dropped});

    std::lock_guard lock(queue->mutex);
    queue->events = std::move(kept);
    queue->sends = std::move(doc->sends);
    queue->next_id = next_id;
    queue->dropped = dropped;
    return queue;
}

void install_agent_event_queue(const QueueHandle& queue, QueueSlot& slot) {
    if (!queue) {
        HLOG_WARN("halvern_app_lib",
                  "agent events: no queue; this PC's events (starts, updates, the driver, settings) are not sent");
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(queue->mutex);
        if (!queue->claimed) {
            queue->claimed = true;
            HLOG_DEBUG(kAgentEventsTarget, "agent events: the queue is this process's; sent once a connection is up",
                       {"waiting", queue->events.size()});
            wake = !queue->events.empty();
        }
    }
    if (wake) queue->wake.notify();
    if (!slot.set(queue)) HLOG_WARN(kAgentEventsTarget, "agent events: a queue was installed already; that one stays");
}

void note_queue_for_orchestrator(AgentEventQueue& queue) {
    std::size_t waiting = 0;
    {
        std::lock_guard lock(queue.mutex);
        waiting = queue.events.size();
    }
    HLOG_DEBUG(kAgentTarget, "agent events: sent on every connection after its handshake", {"waiting", waiting});
}

// ---------------------------------------------------------------------------
// Recording

std::optional<RecordOutcome> record_agent_event(AgentEventKind kind, std::uint64_t at, QueueSlot& slot) {
    AgentEventQueue* queue = slot.get();
    if (!queue) {
        HLOG_DEBUG(kAgentEventsTarget, "agent events: no queue in this process; not recorded",
                   {"kind", kind_name(kind)});
        return std::nullopt;
    }
    return record_agent_event(*queue, std::move(kind), at);
}

RecordOutcome record_agent_event(AgentEventQueue& q, AgentEventKind kind, std::uint64_t at) {
    const std::string_view name = kind_name(kind);
    AgentEvent event{at, std::move(kind)};
    if (auto field = check_agent_event(event)) {
        HLOG_WARN(kAgentEventsTarget, "agent event refused: the contract would not take it; not queued", {"kind", name},
                  {"field", *field});
        return Refused{*field};
    }

    std::size_t pending = 0;
    std::optional<QueueFileRender> render;
    {
        std::lock_guard lock(q.mutex);
        if (!q.claimed) {
            HLOG_DEBUG(kAgentEventsTarget, "agent events: the queue is not claimed by this process; not queued",
                       {"kind", name});
            return Refused{"unclaimed"};
        }
        auto same_fact = [&](const AgentEvent& e) { return e == event; };
        if (std::any_of(q.events.begin(), q.events.end(), [&](const Stored& s) { return same_fact(s.event); }) ||
            std::any_of(q.delivered.begin(), q.delivered.end(), same_fact)) {
            HLOG_DEBUG(kAgentEventsTarget, "agent event: the same fact is queued or delivered already", {"kind", name}, {"at", at});
            return Duplicate{};
        }

        // A newly queued fact never shares its kind and `at` with one queued
        // or remembered.
        auto clashes = [&](std::uint64_t t) {
            auto same = [&](const AgentEvent& e) { return e.kind.index() == event.kind.index() && e.at == t; };
            return std::any_of(q.events.begin(), q.events.end(), [&](const Stored& s) { return same(s.event); }) ||
                   std::any_of(q.delivered.begin(), q.delivered.end(), same);
        };
        while (clashes(event.at) && event.at != std::numeric_limits<std::uint64_t>::max()) event.at = inc_u64(event.at);
        if (event.at != at) {
            HLOG_DEBUG(kAgentEventsTarget, "agent event moved on: its `at` was another fact's", {"kind", name},
                       {"asked", at}, {"at", event.at});
        }

        if (q.events.size() >= kQueueCap) {
            auto gone = first_to_drop(q.events);
            std::string_view gone_kind = kind_name(gone->event.kind);
            std::uint64_t gone_at = gone->event.at;
            q.in_flight.erase(gone->id);
            q.events.erase(gone);
            q.dropped = inc_u64(q.dropped);
            if (!q.full_warned) {
                q.full_warned = true;
                HLOG_WARN(kAgentEventsTarget,
                          "agent events: the queue is full (offline for long?); the oldest is dropped (the oldest "
                          "secure_desktop_ended first)",
                          {"cap", kQueueCap}, {"dropped", gone_kind}, {"dropped_at", gone_at},
                          {"dropped_ever", q.dropped});
            } else {
                HLOG_DEBUG(kAgentEventsTarget, "agent events: queue full; the oldest dropped", {"dropped", gone_kind});
            }
        }

        std::uint64_t id = q.next_id;
        q.next_id = inc_u64(q.next_id);
        pending = q.events.size() + 1;
        HLOG_INFO(kAgentEventsTarget, "agent event queued", {"kind", name}, {"at", event.at},
                  {"props", fmt_agent_event(event)}, {"pending", pending});
        at = event.at;
        q.events.push_back(Stored{id, 0, std::move(event)});
        render = render_agent_events(q, "queued");
    }
    write_agent_events(q, std::move(render));
    q.wake.notify();
    return Queued{at, pending};
}

std::optional<QueueFileRender> render_agent_events(AgentEventQueue& q, std::string_view what) {
    if (!q.path) return std::nullopt;
    return QueueFileRender{write_queue_document(q.next_id, q.events, q.sends, q.dropped), ++q.generation,
                           std::string(what)};
}

void write_agent_events(AgentEventQueue& q, std::optional<QueueFileRender> render) {
    if (!render || !q.file_writer) return;
    if (base::rt::on_runtime_worker()) {
        q.file_writer->hand_off(std::move(render->bytes), render->generation, render->what);
    } else {
        q.file_writer->write(std::move(render->bytes), render->generation, render->what);
    }
}

bool wait_agent_events_written(AgentEventQueue& queue, base::Duration limit) {
    return !queue.file_writer || queue.file_writer->wait_idle(limit);
}

// ---------------------------------------------------------------------------
// Delivery

void send_agent_events(AgentEventQueue* queue, const SendTarget& target, std::string_view why) {
    if (!queue) return;
    AgentEventQueue& q = *queue;
    const base::Duration silence = target.health ? target.health->silence_limit : kDefaultSilenceLimit;
    const base::Instant now = q.clock.now();
    const std::uint64_t wall = base::unix_ms_now(q.clock);

    std::vector<AgentEvent> batch;
    std::optional<QueueFileRender> dropped_render, sent_render;
    {
        std::lock_guard lock(q.mutex);
        if (!target.server_takes_secure_desktop) {
            std::size_t removed = 0;
            std::erase_if(q.events, [&](const Stored& s) {
                if (!is_secure_desktop(s)) return false;
                q.in_flight.erase(s.id);
                ++removed;
                return true;
            });
            if (removed > 0) {
                HLOG_INFO(kAgentEventsTarget,
                          "agent events: this connection's server does not take secure_desktop_ended (an older one); "
                          "those events are dropped, not sent",
                          {"link", target.link}, {"dropped", removed}, {"waiting", q.events.size()});
                dropped_render = render_agent_events(q, "dropped for the server");
            }
        }

        std::erase_if(q.sends, [&](std::uint64_t t) {
            std::uint64_t age = wall > t ? wall - t : 0;
            return t > add_u64(wall, kBudgetWindowMs) || age >= kBudgetWindowMs;
        });

        std::vector<Stored*> candidates;
        for (auto& s : q.events) {
            auto flight = q.in_flight.find(s.id);
            if (flight == q.in_flight.end() || flight->second.link != target.link) candidates.push_back(&s);
        }
        std::size_t budget_left = q.sends.size() >= kSendBudget ? 0 : kSendBudget - q.sends.size();
        std::size_t held = candidates.size() > budget_left ? candidates.size() - budget_left : 0;

        for (Stored* s : candidates) {
            if (budget_left == 0) break;
            --budget_left;
            s->sends = inc_u32(s->sends);
            q.in_flight[s->id] = InFlight{target.link, now, silence};
            q.sends.push_back(wall);
            batch.push_back(s->event);
        }

        if (held > 0) {
            if (!q.budget_warned) {
                q.budget_warned = true;
                HLOG_WARN(kAgentEventsTarget, "agent events: the hour's send budget is spent; the rest wait for it", {"held", held},
                          {"budget", kSendBudget}, {"window_s", kBudgetWindowMs / 1000}, {"link", target.link});
            } else {
                HLOG_DEBUG(kAgentEventsTarget, "agent events: the hour's budget holds some back", {"held", held},
                           {"link", target.link});
            }
        } else {
            q.budget_warned = false;
        }

        if (!batch.empty()) {
            std::string kinds;
            for (const auto& e : batch) {
                if (!kinds.empty()) kinds += ',';
                kinds += kind_name(e.kind);
            }
            HLOG_DEBUG(kAgentEventsTarget,
                       fmt::format("agent events sent on the connection (delivered once it stays up {} s past its "
                                   "silence limit and the backend is heard from {} s after them)",
                                   5, 5),
                       {"link", target.link}, {"sent", batch.size()}, {"kinds", kinds}, {"waiting", q.events.size()},
                       {"budget_left", budget_left}, {"silence_limit_ms", base::whole_ms(silence)});
            sent_render = render_agent_events(q, "sent");
        }
    }
    write_agent_events(q, std::move(dropped_render));
    write_agent_events(q, std::move(sent_render));

    if (batch.empty()) {
        HLOG_TRACE(kAgentTarget, "agent events: nothing to send", {"link", target.link}, {"why", why});
        return;
    }
    std::size_t handed = 0;
    for (const auto& e : batch) {
        if (target.outbound && target.outbound->send_or_hold(e)) ++handed;
    }
    HLOG_DEBUG(kAgentTarget, "agent events handed to the connection", {"link", target.link}, {"why", why},
               {"due", batch.size()}, {"handed", handed});
}

void confirm_agent_event_deliveries(AgentEventQueue* queue, const SendTarget& target) {
    if (!queue) return;
    AgentEventQueue& q = *queue;
    if (!target.health) {
        HLOG_DEBUG(kAgentTarget, "agent events: no word on the connection's health; nothing confirmed this tick",
                   {"link", target.link});
    } else {
        const ConnectionHealth& health = *target.health;
        const base::Instant now = q.clock.now();
        const std::uint64_t heard_ago_ms = base::whole_ms(now - health.last_heard);
        std::optional<QueueFileRender> render;
        std::unique_lock lock(q.mutex);
        std::size_t down = 0, too_soon = 0, unheard = 0;
        std::vector<std::uint64_t> delivered_ids;
        for (const auto& [id, flight] : q.in_flight) {
            if (flight.link != target.link) continue;
            if (!health.up) {
                ++down;
            } else if (now - flight.sent_at < std::max(health.silence_limit, flight.silence_limit) + kDeliveryMargin) {
                ++too_soon;
            } else if (health.last_heard < flight.sent_at + kDeliveryMargin) {
                ++unheard;
            } else {
                delivered_ids.push_back(id);
            }
        }
        if (down + too_soon + unheard > 0) {
            HLOG_DEBUG(kAgentEventsTarget,
                       "agent events on their way kept in the queue: not yet known taken (down: the connection ended, "
                       "sent again on the next; too_soon: not yet past its silence limit and the margin; unheard: the "
                       "backend not heard from since the send)",
                       {"link", target.link}, {"kept", down + too_soon + unheard}, {"down", down},
                       {"too_soon", too_soon}, {"unheard", unheard}, {"up", health.up},
                       {"silence_limit_ms", base::whole_ms(health.silence_limit)}, {"heard_ago_ms", heard_ago_ms});
        }
        for (std::uint64_t id : delivered_ids) {
            q.in_flight.erase(id);
            auto it = std::find_if(q.events.begin(), q.events.end(), [&](const Stored& s) { return s.id == id; });
            if (it == q.events.end()) continue;
            q.delivered.push_back(std::move(it->event));
            if (q.delivered.size() > kDeliveredMemory) q.delivered.pop_front();
            q.events.erase(it);
        }
        if (!delivered_ids.empty()) {
            HLOG_DEBUG(kAgentEventsTarget,
                       "agent events delivered: their connection stayed up past its silence limit after them and the "
                       "backend was heard from since",
                       {"link", target.link}, {"delivered", delivered_ids.size()}, {"waiting", q.events.size()},
                       {"silence_limit_ms", base::whole_ms(health.silence_limit)}, {"heard_ago_ms", heard_ago_ms});
            render = render_agent_events(q, "delivered");
        }
        lock.unlock();
        write_agent_events(q, std::move(render));
    }

    bool waiting = false;
    {
        std::lock_guard lock(q.mutex);
        waiting = !q.events.empty();
    }
    if (waiting) send_agent_events(queue, target, "tick");
}

void requeue_unconfirmed_agent_events(AgentEventQueue& q, std::uint64_t link) {
    std::lock_guard lock(q.mutex);
    std::size_t back = std::erase_if(q.in_flight, [&](const auto& entry) { return entry.second.link == link; });
    if (back > 0) {
        HLOG_DEBUG(kAgentEventsTarget,
                   "agent events sent on a connection that ended too soon: they go again on the next (the server "
                   "counts a repeat once)",
                   {"link", link}, {"back", back});
    }
}

}  // namespace halvern::core::agent_events
