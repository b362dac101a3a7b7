#include "transport/signaling/pump/pump_end.hpp"

#include "base/log/log.hpp"
#include "transport/signaling/log_target.hpp"

namespace halvern::transport::signaling {

std::string_view pump_end_name(PumpEnd end) {
    switch (end) {
        case PumpEnd::Silence: return "silence";
        case PumpEnd::ClosedByBackend: return "closed_by_backend";
        case PumpEnd::StreamEnded: return "stream_ended";
        case PumpEnd::WsError: return "ws_error";
        case PumpEnd::SendFailed: return "send_failed";
        case PumpEnd::SendTimeout: return "send_timeout";
        case PumpEnd::Goodbye: return "goodbye";
        case PumpEnd::Retired: return "retired";
        case PumpEnd::OrchestratorGone: return "orchestrator_gone";
    }
    return "ws_error";
}

std::string_view pump_end_cause(PumpEnd end) {
    switch (end) {
        case PumpEnd::Silence: return "the backend went silent";
        case PumpEnd::ClosedByBackend: return "closed by the backend";
        case PumpEnd::StreamEnded: return "stream ended";
        case PumpEnd::WsError: return "ws error";
        case PumpEnd::SendFailed: return "send failed";
        case PumpEnd::SendTimeout: return "send timed out";
        case PumpEnd::Goodbye: return "said goodbye";
        case PumpEnd::Retired: return "every sender is gone (the link was retired)";
        case PumpEnd::OrchestratorGone: return "the orchestrator stopped reading";
    }
    return "ws error";
}

std::optional<PumpEnd> judge_write_outcome(const WriteOutcome& outcome, std::string_view kind,
                                           std::optional<std::string_view> session, base::Duration send_limit) {
    std::string_view s = session.value_or("-");
    switch (outcome.kind) {
        case WriteOutcome::Kind::Written: return std::nullopt;
        case WriteOutcome::Kind::WriteFailed:
            HLOG_WARN(kLogTarget, "signaling send failed: " + outcome.error.display(), {"kind", kind}, {"session", s});
            return PumpEnd::SendFailed;
        case WriteOutcome::Kind::WriteTimedOut:
            HLOG_WARN(kLogTarget,
                      "signaling: a write did not finish within the send limit (the path takes nothing more from this "
                      "agent): the connection is given up and a reconnect follows",
                      {"kind", kind}, {"session", s}, {"waited_ms", whole_ms(outcome.waited)},
                      {"send_limit_ms", whole_ms(send_limit)});
            return PumpEnd::SendTimeout;
        case WriteOutcome::Kind::BackendSilent:
            HLOG_INFO(kLogTarget,
                      "the backend has said nothing for the silence limit while a write was pending: the connection is "
                      "taken as dead",
                      {"kind", kind}, {"session", s}, {"waited_ms", whole_ms(outcome.waited)});
            return PumpEnd::Silence;
    }
    return std::nullopt;
}

}  // namespace halvern::transport::signaling
