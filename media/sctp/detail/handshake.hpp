#pragma once
// The INIT ACK answer to a peer's INIT, shared by the endpoint (which keeps
// no state for an INIT) and by an association that meets an INIT of its
// peer (collision, RFC 9260 section 5.2.1).

#include <array>
#include <cstdint>
#include <vector>

#include "media/common/time.hpp"
#include "media/sctp/chunk_init.hpp"
#include "media/sctp/config.hpp"
#include "media/sctp/state_cookie.hpp"

namespace pelago::sctp::detail {

// The INIT (or INIT ACK, without its cookie) this side sends for `config`:
// its tag, TSN, window and stream counts, and the extensions it speaks
// (FORWARD TSN and RE-CONFIG).
[[nodiscard]] InitChunk local_init(const TransportConfig& config, std::uint32_t tag, std::uint32_t initial_tsn,
                                   bool is_ack = false);

// The whole INIT ACK packet (verification tag = the INIT's initiate tag),
// its cookie signed with `secret`.
[[nodiscard]] std::vector<std::uint8_t> init_ack_packet(const InitChunk& init, const TransportConfig& config,
                                                        std::uint32_t local_tag, std::uint32_t local_initial_tsn,
                                                        const std::array<std::uint8_t, kCookieSecretSize>& secret,
                                                        Instant now);

// Whether an INIT's mandatory values are valid ("Initiate Tag ... MUST NOT
// be 0", stream counts MUST NOT be 0).
[[nodiscard]] bool init_values_valid(const InitChunk& init);

}  // namespace pelago::sctp::detail
