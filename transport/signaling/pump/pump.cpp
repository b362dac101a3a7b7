#include "transport/signaling/pump/pump.hpp"

#include <variant>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "transport/signaling/pump/pump_core.hpp"
#include "transport/signaling/log_target.hpp"
#include "transport/signaling/message_log.hpp"


namespace halvern::transport::signaling {

namespace rt = base::rt;

namespace detail {

namespace {

std::uint64_t seed_of(std::uint64_t given) {
    if (given != 0) return given;
    std::uint64_t seed = 0;
    std::array<std::uint8_t, 8> bytes{};
    if (base::system_random().fill(bytes)) {
        for (auto b : bytes) seed = (seed << 8) | b;
    }
    return seed | 1;
}

// Feeds the socket's items to the pump, one ahead at most, until the stream
// ends or fails or the pump stops taking them.
rt::Awaitable<void> read_frames(ws::WebSocket::Reader reader, rt::Sender<ws::ReadResult> out) {
    for (;;) {
        auto item = co_await reader.read();
        const bool last = !item || !*item;
        auto taken = co_await out.send(std::move(item));
        if (!taken || last) co_return;
    }
}

// The size a frame counts for: the payload of a text, binary, ping or pong
// frame, the reason of a close frame.
std::uint64_t frame_bytes(const ws::Item& item) { return item.payload.size(); }

struct OutboundEvent {
    std::optional<AgentToServer> message;
};
struct AskEvent {
    std::optional<GoodbyeAsk> ask;
};
struct SilenceEvent {};
struct FrameEvent {
    std::optional<ws::ReadResult> frame;
};
using Event = std::variant<OutboundEvent, AskEvent, SilenceEvent, FrameEvent>;

}  // namespace

Pump::Pump(PumpInputs inputs) : in_(std::move(inputs)), timers_(*in_.timers), random_(seed_of(in_.seed)) {}

rt::Awaitable<void> Pump::run() {
    started_ = timers_.now();
    HLOG_DEBUG(kLogTarget,
               "signaling pump started; the silence limit is the long one until the backend's pings are seen to come "
               "often; every write is bounded by the send limit and the silence limit",
               {"silence_limit_ms", whole_ms(in_.limits.silence_long)}, {"send_limit_ms", whole_ms(in_.limits.send)});
    silence_deadline_ = rt::saturating_add(started_, in_.limits.silence_long);

    auto [frames_tx, frames_rx] = rt::channel<ws::ReadResult>(1);
    frames_.emplace(std::move(frames_rx));
    // Beside the pump, on its strand: the reader shares the socket with the
    // pump's writes.
    rt::spawn_on(co_await boost::asio::this_coro::executor, "halvern-signaling-reader",
                 read_frames(in_.socket.reader(), std::move(frames_tx)));

    std::optional<End> end;
    while (!end) {
        // No priority among the sources: each round starts its look at one
        // chosen at random, so that none can starve another.
        const std::size_t first = random_.next_u64() % 4;
        Event event = co_await rt::select_from<Event>(
            first,
            rt::when(!peer_closing_, rt::on(in_.outbound, [](std::optional<AgentToServer> m) {
                         return Event{OutboundEvent{std::move(m)}};
                     })),
            rt::when(goodbye_open_ && !peer_closing_,
                     rt::on(in_.goodbye_asks, [](std::optional<GoodbyeAsk> a) { return Event{AskEvent{std::move(a)}}; })),
            rt::on(timers_.at(silence_deadline_), [](base::Instant) { return Event{SilenceEvent{}}; }),
            rt::on(*frames_, [](std::optional<ws::ReadResult> f) { return Event{FrameEvent{std::move(f)}}; }));

        if (auto* out = std::get_if<OutboundEvent>(&event)) {
            end = co_await on_outbound(std::move(out->message));
        } else if (auto* ask = std::get_if<AskEvent>(&event)) {
            if (ask->ask) {
                end = co_await say_goodbye(std::move(*ask->ask));
            } else {
                HLOG_TRACE(kLogTarget,
                           "signaling: every goodbye handle is gone; none can be asked of this connection any more");
                goodbye_open_ = false;
            }
        } else if (std::holds_alternative<SilenceEvent>(event)) {
            end = on_silence();
        } else {
            auto& frame = std::get<FrameEvent>(event).frame;
            if (!frame) frame.emplace(std::nullopt);  // the reader has stopped: as the end of the stream
            end = co_await on_frame(std::move(*frame));
        }
    }
    finish(*end);
}

rt::Awaitable<std::optional<Pump::End>> Pump::on_outbound(std::optional<AgentToServer> message) {
    if (!message) co_return End{PumpEnd::Retired, std::string(pump_end_cause(PumpEnd::Retired)), std::nullopt};
    const std::string_view kind = message->kind();
    const auto session = message_session(*message);
    log_signaling_message("out", kind, session, message->unlogged);
    WriteOutcome outcome = co_await write_within(&*message, nullptr);
    if (refused_by_close(outcome)) {
        pending_ = std::move(message);  // it goes back to the relay
        co_return std::nullopt;
    }
    if (auto why = judge_write_outcome(outcome, kind, session, in_.limits.send)) {
        pending_ = std::move(message);
        co_return End{*why, std::string(pump_end_cause(*why)), std::nullopt};
    }
    ++sent_;
    co_return std::nullopt;
}

std::optional<Pump::End> Pump::on_silence() {
    HLOG_INFO(kLogTarget,
              "the backend has said nothing, not even its heartbeat ping, for too long: the connection is taken as dead",
              {"silent_ms", whole_ms(silence_limit())}, {"received", received_}, {"frames_in", frames_in_},
              {"bytes_in", bytes_in_}, {"lived_ms", whole_ms(timers_.now() - started_)});
    return End{PumpEnd::Silence, std::string(pump_end_cause(PumpEnd::Silence)), std::nullopt};
}

rt::Awaitable<std::optional<Pump::End>> Pump::on_frame(ws::ReadResult frame) {
    if (!frame) {
        HLOG_WARN(kLogTarget, "signaling ws error: " + frame.error().text());
        co_return End{PumpEnd::WsError, std::string(pump_end_cause(PumpEnd::WsError)), std::nullopt};
    }
    if (!*frame) {
        HLOG_INFO(kLogTarget, "signaling connection closed");
        co_return End{PumpEnd::StreamEnded, std::string(pump_end_cause(PumpEnd::StreamEnded)), std::nullopt};
    }
    ws::Item& item = **frame;

    // Whatever its kind, a frame counts, is heard, and moves the silence
    // deadline.
    const base::Instant now = timers_.now();
    ++frames_in_;
    bytes_in_ += frame_bytes(item);
    in_.link->heard_at(whole_ms(now - in_.link->started_at));
    silence_deadline_ = rt::saturating_add(now, silence_limit());

    switch (item.kind) {
        case ws::Item::Kind::Text: co_return co_await on_text(std::move(item.payload));
        case ws::Item::Kind::Ping: {
            WriteOutcome outcome = co_await write_within(nullptr, &item.payload);
            if (outcome.kind == WriteOutcome::Kind::WriteFailed) {
                // A lost pong does not end the connection.
                HLOG_DEBUG(kLogTarget, "ws pong not sent: " + outcome.error.display());
                co_return std::nullopt;
            }
            if (auto why = judge_write_outcome(outcome, "ws_pong", std::nullopt, in_.limits.send)) {
                co_return End{*why, std::string(pump_end_cause(*why)), std::nullopt};
            }
            co_return std::nullopt;
        }
        case ws::Item::Kind::Close:
            if (item.close_code) {
                HLOG_INFO(kLogTarget, "signaling connection closed", {"code", *item.close_code},
                          {"reason", item.payload});
            } else {
                HLOG_INFO(kLogTarget, "signaling connection closed", {"reason", item.payload});
            }
            co_return End{PumpEnd::ClosedByBackend, std::string(pump_end_cause(PumpEnd::ClosedByBackend)),
                          item.close_code};
        case ws::Item::Kind::Binary:
        case ws::Item::Kind::Pong:
            HLOG_TRACE(kLogTarget, "ignored ws frame (binary, pong or raw)", {"bytes", frame_bytes(item)});
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

rt::Awaitable<std::optional<Pump::End>> Pump::on_text(std::string text) {
    auto message = deserialize_server_message(text);
    if (!message) {
        HLOG_DEBUG(kLogTarget, "unparsed ws message: " + bounded_text(message.error(), kQuotedErrorPrefix), {"kind", peek_message_type(text)},
                   {"bytes", text.size()});
        co_return std::nullopt;
    }
    ++received_;
    if (message->is<ServerToAgent::Ping>()) {
        log_signaling_message("in", "ping", std::nullopt);
        judge_cadence();
        log_signaling_message("out", "pong", std::nullopt);
        WriteOutcome outcome = co_await write_within(nullptr, nullptr);
        if (refused_by_close(outcome)) co_return std::nullopt;
        if (auto why = judge_write_outcome(outcome, "pong", std::nullopt, in_.limits.send)) {
            co_return End{*why, std::string(pump_end_cause(*why)), std::nullopt};
        }
        ++sent_;
        co_return std::nullopt;
    }
    // Its line is written where it is taken up: a session request's only
    // once the request's lines are its own.
    if (auto handed = in_.inbound.try_send(std::move(*message)); !handed) {
        co_return End{PumpEnd::OrchestratorGone, std::string(pump_end_cause(PumpEnd::OrchestratorGone)),
                      std::nullopt};
    }
    co_return std::nullopt;
}

bool Pump::refused_by_close(const WriteOutcome& outcome) {
    if (outcome.kind != WriteOutcome::Kind::WriteFailed || !in_.socket.peer_closed()) return false;
    peer_closing_ = true;
    return true;
}

void Pump::judge_cadence() {
    const base::Instant now = timers_.now();
    const std::optional<base::Instant> previous = std::exchange(last_ping_, now);
    if (!previous) return;  // the first ping only starts the clock
    const base::Duration gap = now - *previous;
    if (gap < in_.limits.backlog_gap) {
        HLOG_TRACE(kLogTarget, "signaling: two pings close together (a backlog): the cadence is not judged by them",
                   {"gap_ms", whole_ms(gap)});
        return;
    }
    const bool often = gap <= in_.limits.fast_cadence;
    const Verdict judged = often ? Verdict::Often : Verdict::Rarely;
    if (verdict_ != Verdict::Unjudged && judged == verdict_) return;
    const base::Duration was = silence_limit();
    verdict_ = judged;
    const base::Duration limit = silence_limit();
    HLOG_DEBUG(kLogTarget,
               std::string("signaling: the backend's ping cadence decides the silence limit (") +
                   (often ? "it pings often: the short limit"
                          : "it pings rarely (an older backend): the long limit, so no ping races it") +
                   ")",
               {"gap_ms", whole_ms(gap)}, {"fast_cadence_ms", whole_ms(in_.limits.fast_cadence)},
               {"silence_limit_ms", whole_ms(limit)}, {"was_ms", whole_ms(was)});
    in_.link->silence_limit_ms.store(whole_ms(limit));
    silence_deadline_ = rt::saturating_add(now, limit);
}

void Pump::finish(const End& end) {
    const base::Duration lived = timers_.now() - started_;
    in_.link->finish(LinkEnd{lived, bytes_in_, frames_in_, end.why, end.close_code});

    // Nothing more can be queued for this connection; what is queued goes
    // back to the relay, the message whose write failed first.
    in_.outbound.close();
    std::vector<AgentToServer> unsent;
    if (pending_) unsent.push_back(std::move(*pending_));
    while (auto next = in_.outbound.try_recv()) unsent.push_back(std::move(*next));
    for (const auto& m : unsent) {
        HLOG_DEBUG(kLogTarget, "signaling message queued but never written: handed back", {"kind", m.kind()},
                   {"session", message_session(m).value_or("-")});
    }
    const std::size_t count = unsent.size();
    HLOG_INFO(kLogTarget, "signaling pump exited", {"why", pump_end_name(end.why)}, {"cause", end.cause},
              {"sent", sent_}, {"received", received_}, {"frames_in", frames_in_}, {"bytes_in", bytes_in_},
              {"lived_ms", whole_ms(lived)}, {"unsent", count});
    if (auto handed = in_.hand_back.send(std::move(unsent)); !handed && count > 0) {
        HLOG_DEBUG(kLogTarget, "nobody took back the unsent signaling messages: discarded", {"unsent", count});
    }
    // No goodbye can be asked any more; the orchestrator sees its channel end.
    in_.goodbye_asks.close();
    in_.inbound.close();
    in_.socket.close();
}

}  // namespace detail

rt::Awaitable<void> signaling_pump(PumpInputs inputs) {
    detail::Pump pump(std::move(inputs));
    co_await pump.run();
}

rt::JoinHandle<void> spawn_signaling_pump(const rt::Executor& executor, PumpInputs inputs) {
    return rt::spawn(executor, "halvern-signaling-pump", signaling_pump(std::move(inputs)));
}

}  // namespace halvern::transport::signaling
