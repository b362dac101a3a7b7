#pragma once
// Reading a candidate attribute value (the text after "a=", RFC 8839
// section 5.1) into a `Candidate`:
//
//   candidate:{foundation} {component} {transport} {priority} {address} {port} typ {kind}
//       [raddr {address} rport {port}] *({extension name} {value})
//
// Extensions may come in any order (browsers write "generation 0 ufrag x
// network-id 1"); tcptype and ufrag are kept, the others are read and
// dropped. The address must be an IP literal: a ".local" name is refused.

#include <cstddef>
#include <expected>
#include <string_view>

#include "media/ice/candidate.hpp"

namespace pelago::ice {

// Browsers' candidate lines are a few hundred bytes; a longer one is
// refused unread.
inline constexpr std::size_t kMaxCandidateLineBytes = 2048;

// On failure the error's text says what was wrong, for instance
// "ICE bad candidate: invalid protocol: sctp".
[[nodiscard]] std::expected<Candidate, IceError> read_candidate_line(std::string_view line);

}  // namespace pelago::ice
