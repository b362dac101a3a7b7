#pragma once
// Payload-type negotiation: the session's codec list takes the remote's
// numbers for the entries a new m-line matches, locks them, and moves the
// others off numbers that became taken, so no two entries share a number.

#include <bitset>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "media/format/payload_params.hpp"

namespace pelago {

using PtSet = std::bitset<128>;

// The first number neither claimed nor reserved, searching 96-127, 80-95,
// 77-78 and 35-71 in that order, each upward.
[[nodiscard]] std::optional<Pt> next_free_pt(const PtSet& claimed, const PtSet& reserved);

// Matches `config` against the remote payload list of one new m-line.
// `recv_only`: the remote only sends on that line. Remote input can never
// make two entries share a number: a remote number that another entry
// already holds leaves the entry unmatched (or, for its RTX, without one).
// Fails, changing nothing further, with "Pt locked multiple times: {}" when
// the locked entries already share a number, and with "Exhausted all PT
// ranges, inconsistent PayloadParam state" when no number is left.
[[nodiscard]] std::expected<void, std::string> update_payload_params(CodecConfig& config,
                                                                     std::span<const PayloadParams> remote,
                                                                     bool recv_only);

}  // namespace pelago
