#pragma once
// The `detail` of a `session_end`: where the peer stood, what it concluded
// about a stalled handshake, the candidate kinds of the chosen path, how
// the relay was reached, the admission mode of a refusal and the caller's
// finer cause. Fields the backend's contract would refuse are left out and
// named in a warning; the rest is sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/orchestrator/agent/neighbours.hpp"
#include "transport/signaling/messages/agent_records.hpp"

namespace halvern::core::agent {

using transport::signaling::SessionEndDetail;

// 30 days in milliseconds.
inline constexpr std::uint64_t kMaxDtlsAfterIceMs = 2'592'000'000;

struct CheckedDetail {
    SessionEndDetail detail;
    std::vector<std::string_view> dropped;  // in checking order
};

[[nodiscard]] CheckedDetail check_end_detail(SessionEndDetail detail);
[[nodiscard]] bool end_detail_empty(const SessionEndDetail& detail);

// The detail of a session that had a peer.
[[nodiscard]] std::optional<SessionEndDetail> session_end_detail(std::string_view session,
                                                                 const PeerPathVerdict& path,
                                                                 std::optional<std::string> ended_detail,
                                                                 std::optional<AdmissionMode> key_mode);

// The detail of a refusal before the peer.
[[nodiscard]] std::optional<SessionEndDetail> refusal_end_detail(std::string_view session,
                                                                 std::optional<std::string> ended_detail,
                                                                 std::optional<AdmissionMode> key_mode);

}  // namespace halvern::core::agent
