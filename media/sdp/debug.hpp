#pragma once
// Debug forms of the simulcast and SSRC records, field by field, for the
// stack's debug-level log lines:
//
//   Simulcast { send: SimulcastGroups([SimulcastLayer { restriction_id:
//     RestrictionId("h", true), attributes: None }]), recv: SimulcastGroups([]),
//     is_munged: false }
//   SsrcInfo { ssrc: Ssrc(5), repairs: Some(Ssrc(4)), cname: Some("c"),
//     stream_id: None, track_id: None }

#include <string>

#include "media/sdp/model.hpp"

namespace pelago::sdp {

[[nodiscard]] std::string debug(const RestrictionId& rid);
[[nodiscard]] std::string debug(const SimulcastLayer& layer);
[[nodiscard]] std::string debug(const SimulcastGroups& groups);
[[nodiscard]] std::string debug(const Simulcast& simulcast);
// "Ssrc(5)".
[[nodiscard]] std::string ssrc_debug(Ssrc ssrc);
[[nodiscard]] std::string debug(const SsrcInfo& info);

}  // namespace pelago::sdp
