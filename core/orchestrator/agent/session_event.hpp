#pragma once
// What a live session's own tasks (input events, the encode thread, the
// heartbeat's encode watchdog) and the trusted-devices file job tell the
// orchestrator, over one unbounded channel. A sender never waits; when the
// orchestrator is gone it drops the event with a debug line of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime/channel.hpp"
#include "core/orchestrator/agent/admission_records.hpp"

namespace halvern::core::agent {

// How a session's peer task ended by itself; these are also the names.
enum class PeerEnd : std::uint8_t { Closed, ViewerClosed, RtcClosed, IceTimeout, RestartFailed, Error };

struct PeerEndMeaning {
    std::string_view name;                           // "Closed", "ViewerClosed", …
    std::string_view reason;                         // the session end's reason
    std::optional<std::string_view> ended_detail;    // "viewer", "rtc"
    bool by_viewer = false;
    std::optional<std::string_view> journal_reason;  // the entry closed at once with it
};
[[nodiscard]] PeerEndMeaning peer_end_meaning(PeerEnd end);

struct SessionEvent {
    struct Connected {
        std::string session;
    };
    struct PeerEnded {
        std::string session;
        PeerEnd end = PeerEnd::Closed;
    };
    struct PipelineFailure {
        std::string session;
        std::string_view reason;  // "capture_lost", "encoder_error", …
    };
    // A first offer's peer proved that the viewer holds its certificate
    // (DTLS checked it), or ended or ran out of time first: then `failed`
    // holds the session end's reason ("peer_error", "ice_timeout", …).
    struct PeerProven {
        std::string session;
        std::optional<std::string_view> failed;
    };
    struct TrustedJobDone {
        std::unique_ptr<TrustedJobResult> result;
    };
    std::variant<Connected, PeerEnded, PipelineFailure, PeerProven, TrustedJobDone> v;
};

// The senders' side, each logging its own line when the orchestrator is
// gone.
void send_connected(const base::rt::Sender<SessionEvent>& tx, std::string session);
void send_peer_ended(const base::rt::Sender<SessionEvent>& tx, std::string session, PeerEnd end);
void send_pipeline_failure(const base::rt::Sender<SessionEvent>& tx, std::string session, std::string_view reason);
void deliver_trusted_job_result(const base::rt::Sender<SessionEvent>& tx, TrustedJobResult result);

}  // namespace halvern::core::agent
