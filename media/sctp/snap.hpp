#pragma once
// SNAP, the SCTP negotiation acceleration (draft-ietf-tsvwg-sctp-snap): each
// side builds its INIT chunk ahead of time and the two travel out of band
// (the SDP attribute a=sctp-init, base64 of the chunk). With both chunks
// each side knows the other's tag, initial TSN, window, stream counts and
// extensions, and the association starts established without the four-way
// handshake (`TransportConfig::snap_local_init` and `snap_remote_init`).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "base/random.hpp"
#include "media/sctp/chunk_init.hpp"
#include "media/sctp/config.hpp"
#include "media/sctp/error.hpp"

namespace pelago::sctp {

// A whole INIT chunk (header included, no common header) for `config`, with
// a fresh random nonzero initiate tag and a random initial TSN.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SctpError> build_snap_init(const TransportConfig& config,
                                                                                 halvern::base::RandomSource& random);

// Reads and checks an INIT chunk as `build_snap_init` makes it: one INIT
// chunk filling the bytes, with a nonzero tag and nonzero stream counts.
[[nodiscard]] std::expected<InitChunk, SctpError> check_snap_init(std::span<const std::uint8_t> chunk);

}  // namespace pelago::sctp
