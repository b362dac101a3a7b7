#pragma once
// The one way into the stack for a remote session description.

#include <expected>
#include <string_view>

#include "media/sdp/error.hpp"
#include "media/sdp/model.hpp"

namespace pelago::sdp {

// Reads an offer or re-offer (UTF-8, lines ending in CR LF or LF) into an
// `SdpOffer`, or fails with `SdpError` `ParseError` carrying the grammar's
// error text. A text past the bounds of `limits.hpp` is refused unread. Every media section passes `check_media_lines`; one that does
// not logs a warning (target "pelago::sdp::parser") and fails the parse.
// A pure function: no state between calls, safe on any thread. The fast line
// reader reads a browser's offer alone; the grammar reads any text it leaves,
// and explains every failure.
[[nodiscard]] std::expected<SdpOffer, SdpError> parse_sdp(std::string_view text);

namespace detail {
// The same parse by the grammar alone, with the failure record built all
// along (the path `parse_sdp` takes for a text the fast line reader leaves).
// For tests and fuzzing, which check that both paths agree.
[[nodiscard]] std::expected<SdpOffer, SdpError> parse_sdp_tracked(std::string_view text);
}  // namespace detail

}  // namespace pelago::sdp
