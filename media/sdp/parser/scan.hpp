#pragma once
// The fast reader of a session description: one pass splitting the text
// into lines, then a hand-written reader for each line a browser's offer
// carries, choosing it by the attribute's name. A line whose form it does
// not read itself goes to the grammar's rule for that one line.
//
// It decides only what it can decide alone: every line read, every line the
// grammar's order allows. Anything else (a line that fails its rule, text
// after the last media section, bytes outside ASCII, a NUL, a CR without its
// LF) gives nothing, and the grammar reads the whole text again, which is
// then also what explains a failure. On what it does decide the result is
// the grammar's own, line for line (the fuzz target checks both agree).

#include <optional>
#include <string_view>

#include "media/sdp/model.hpp"

namespace pelago::sdp::pc {

// The offer as the grammar reads it, or nothing when the grammar must read
// the text itself. Every media line has passed `check_media_lines` and the
// one-ICE-generation check: a line that fails them is the grammar's to
// explain.
[[nodiscard]] std::optional<SdpOffer> scan_offer(std::string_view text);

}  // namespace pelago::sdp::pc
