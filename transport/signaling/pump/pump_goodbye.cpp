// The goodbye, inside the pump: what is queued, then `agent_goodbye`, then a
// close frame, raced against one end (the asker's deadline plus the close
// grace); then a wait for the backend's close, which proves it read the
// goodbye. The pump never serves again after it. For the agent's own
// failure the same, without `agent_goodbye` and with a failure's close.
#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "transport/signaling/pump/pump_core.hpp"
#include "transport/signaling/detail/within.hpp"
#include "transport/signaling/log_target.hpp"
#include "transport/signaling/message_log.hpp"
#include "transport/signaling/send_message.hpp"


namespace halvern::transport::signaling::detail {

namespace rt = base::rt;

namespace {

constexpr std::uint16_t kGoodbyeCloseCode = 1000;
constexpr std::string_view kGoodbyeCloseReason = "goodbye";
// An endpoint that ends for a condition it did not choose (RFC 6455, 7.4.1).
constexpr std::uint16_t kFailureCloseCode = 1011;
constexpr std::string_view kFailureCloseReason = "failure";

// The "code" member of an error message's text, "?" when it is no string.
std::string error_code_of(std::string_view text) {
    auto value = base::json::parse(text);
    if (!value || !value->is_object()) return "?";
    const base::json::Value* code = value->find("code");
    return code && code->is_string() ? code->as_string() : std::string("?");
}

}  // namespace

rt::Awaitable<Pump::End> Pump::say_goodbye(GoodbyeAsk ask) {
    const std::string_view reason = leaving_text(ask.reason, ask.failure);
    const base::Instant begun = timers_.now();
    HLOG_DEBUG(kLogTarget,
               ask.failure ? "signaling: closing for the agent's failure — what is queued, then a close frame (no "
                             "agent_goodbye: none of its reasons is a failure)"
                           : "signaling: saying goodbye — what is queued, then agent_goodbye and a close frame",
               {"reason", reason}, {"queued", in_.outbound.len()}, {"waited_ms", whole_ms(begun - ask.asked_at)},
               {"budget_ms", whole_ms(ask.deadline - ask.asked_at)});
    const base::Instant end_by = rt::saturating_add(ask.deadline, ask.close_grace);
    auto took = [&] { return whole_ms(timers_.now() - ask.asked_at); };

    std::optional<AgentToServer> in_flight;
    std::uint64_t ahead = 0;
    auto written = co_await within(
        timers_.at(end_by), [&] { return goodbye_writes(ask, in_flight, ahead); }, [this] { in_.socket.close(); });

    std::string outcome;
    if (!written) {
        // A queued message whose write was cut off goes with the connection.
        HLOG_WARN(kLogTarget,
                  "signaling: the goodbye was not written in time (a write stuck on a dying path): the connection is "
                  "dropped",
                  {"reason", reason}, {"took_ms", took()});
        outcome = "the goodbye was not written in time";
    } else if (!*written) {
        const std::string error = written->error().display();
        HLOG_WARN(kLogTarget, "signaling: the goodbye could not be written: " + error, {"reason", reason},
                  {"took_ms", took()});
        report_goodbye_step(ask.reporter, GoodbyeStep{GoodbyeStep::Kind::Failed, error});
        if (in_flight) pending_ = std::move(in_flight);  // a queued message goes back to the relay
        outcome = "the goodbye could not be written";
    } else {
        HLOG_DEBUG(kLogTarget,
                   ask.failure ? "signaling: the failure's close frame written and flushed"
                               : "signaling: agent_goodbye and the close frame written and flushed",
                   {"reason", reason}, {"ahead", ahead}, {"took_ms", took()});
        report_goodbye_step(ask.reporter, GoodbyeStep{GoodbyeStep::Kind::Flushed, {}});
        outcome = co_await close_wait(ask, end_by);
    }
    co_return End{PumpEnd::Goodbye, std::move(outcome), std::nullopt};
}

rt::Awaitable<base::Result<void>> Pump::goodbye_writes(const GoodbyeAsk& ask, std::optional<AgentToServer>& in_flight,
                                                        std::uint64_t& ahead) {
    // What is queued now; nothing that comes later.
    for (;;) {
        auto next = in_.outbound.try_recv();
        if (!next) break;
        in_flight = std::move(*next);
        log_signaling_message("out", in_flight->kind(), message_session(*in_flight), in_flight->unlogged);
        auto sent = co_await send_agent_message(in_.socket, *in_flight);
        if (!sent) co_return sent;
        in_flight.reset();
        ++sent_;
        ++ahead;
    }
    if (ask.failure) {
        auto closed = co_await in_.socket.send_close(kFailureCloseCode, kFailureCloseReason);
        if (!closed) co_return base::fail(socket_error("ws close frame", closed.error()));
        co_return base::Result<void>{};
    }
    log_signaling_message("out", "agent_goodbye", std::nullopt);
    const AgentToServer goodbye{AgentToServer::AgentGoodbye{ask.reason}};
    auto said = co_await send_agent_message(in_.socket, goodbye);
    if (!said) co_return said;
    ++sent_;
    auto closed = co_await in_.socket.send_close(kGoodbyeCloseCode, kGoodbyeCloseReason);
    if (!closed) co_return base::fail(socket_error("ws close frame", closed.error()));
    co_return base::Result<void>{};
}

rt::Awaitable<std::string> Pump::close_wait(const GoodbyeAsk& ask, base::Instant end_by) {
    const std::string_view reason = leaving_text(ask.reason, ask.failure);
    const std::string_view said = ask.failure ? "closed for the agent's failure" : "said goodbye";
    auto took = [&] { return whole_ms(timers_.now() - ask.asked_at); };
    for (;;) {
        // These frames are the goodbye's alone: they are not counted and do
        // not touch the link's record.
        auto frame = co_await frames_->recv(timers_.at(end_by));
        if (!frame && frame.error() == rt::RecvError::timed_out) {
            HLOG_DEBUG(kLogTarget, "signaling: no close from the backend in time after the goodbye; the connection is dropped",
                       {"reason", reason}, {"took_ms", took()});
            co_return fmt::format("{} (no close from the backend in time)", said);
        }
        bool ended = !frame || (*frame && !**frame);
        if (frame && !*frame) {
            HLOG_DEBUG(kLogTarget, "signaling: the connection failed after the goodbye: " + frame->error().text());
            ended = true;
        }
        if (ended) {
            HLOG_DEBUG(kLogTarget, "signaling: the connection ended after the goodbye without the backend's close",
                       {"reason", reason}, {"took_ms", took()});
            co_return fmt::format("{} (no close from the backend)", said);
        }
        const ws::Item& item = ***frame;
        switch (item.kind) {
            case ws::Item::Kind::Close: {
                const bool late = timers_.now() > ask.deadline;
                if (item.close_code) {
                    HLOG_DEBUG(kLogTarget, "signaling: the backend answered the goodbye's close: it has read the goodbye",
                               {"reason", reason}, {"code", *item.close_code}, {"took_ms", took()}, {"late", late});
                } else {
                    HLOG_DEBUG(kLogTarget, "signaling: the backend answered the goodbye's close: it has read the goodbye",
                               {"reason", reason}, {"took_ms", took()}, {"late", late});
                }
                auto reporter = ask.reporter;
                report_goodbye_step(reporter, GoodbyeStep{GoodbyeStep::Kind::Confirmed, {}});
                co_return std::string(said);
            }
            case ws::Item::Kind::Text: {
                std::string kind = peek_message_type(item.payload);
                if (kind == "error") {
                    HLOG_DEBUG(kLogTarget,
                               "signaling: the backend answered with an error after the goodbye (bad_message: a backend "
                               "older than agent_goodbye); the close goes on",
                               {"code", error_code_of(item.payload)});
                } else {
                    HLOG_DEBUG(kLogTarget, "signaling: a message after the goodbye, not handed on (this agent is leaving)",
                               {"kind", kind});
                }
                break;
            }
            default:
                HLOG_TRACE(kLogTarget, "signaling: a frame after the goodbye, ignored", {"bytes", item.payload.size()});
                break;
        }
    }
}

}  // namespace halvern::transport::signaling::detail
