#include "core/orchestrator/agent/session_event.hpp"

#include "base/log/log.hpp"
#include "core/orchestrator/agent/log_targets.hpp"

namespace halvern::core::agent {

namespace {

// A copy to send on: the senders are shared by reference.
bool send(const base::rt::Sender<SessionEvent>& tx, SessionEvent event) {
    auto sender = tx;
    return sender.try_send(std::move(event)).has_value();
}

}  // namespace

PeerEndMeaning peer_end_meaning(PeerEnd end) {
    switch (end) {
        case PeerEnd::Closed: return {"Closed", "peer_closed", std::nullopt, false, "peer_closed"};
        case PeerEnd::ViewerClosed: return {"ViewerClosed", "peer_closed", "viewer", true, "viewer_left"};
        case PeerEnd::RtcClosed: return {"RtcClosed", "peer_closed", "rtc", false, "peer_closed"};
        case PeerEnd::IceTimeout: return {"IceTimeout", "ice_timeout", std::nullopt, false, std::nullopt};
        case PeerEnd::RestartFailed: return {"RestartFailed", "ice_restart_failed", std::nullopt, false, std::nullopt};
        case PeerEnd::Error: return {"Error", "peer_error", std::nullopt, false, std::nullopt};
    }
    return {"Error", "peer_error", std::nullopt, false, std::nullopt};
}

void send_connected(const base::rt::Sender<SessionEvent>& tx, std::string session) {
    std::string copy = session;
    if (!send(tx, SessionEvent{SessionEvent::Connected{std::move(session)}})) {
        HLOG_DEBUG(kAgentTarget, "connected, but the orchestrator is gone", {"session", std::move(copy)});
    }
}

void send_peer_ended(const base::rt::Sender<SessionEvent>& tx, std::string session, PeerEnd end) {
    if (!send(tx, SessionEvent{SessionEvent::PeerEnded{std::move(session), end}})) {
        HLOG_DEBUG(kAgentTarget, "peer end not delivered: the orchestrator is gone");
    }
}

void send_pipeline_failure(const base::rt::Sender<SessionEvent>& tx, std::string session, std::string_view reason) {
    if (!send(tx, SessionEvent{SessionEvent::PipelineFailure{std::move(session), reason}})) {
        HLOG_DEBUG(kAgentTarget, "pipeline failure not delivered: the orchestrator is gone", {"reason", reason});
    }
}

void deliver_trusted_job_result(const base::rt::Sender<SessionEvent>& tx, TrustedJobResult result) {
    if (!send(tx, SessionEvent{SessionEvent::TrustedJobDone{std::make_unique<TrustedJobResult>(std::move(result))}})) {
        HLOG_DEBUG(kAgentTarget, "trusted devices: the orchestrator is gone; a job's result dropped");
    }
}

}  // namespace halvern::core::agent
