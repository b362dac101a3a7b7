#pragma once
// How large a remote description or candidate the stack reads at all.
// Browsers' offers are a few kilobytes and a hundred lines or so, their
// candidates a few hundred bytes; the signalling layer lets through frames
// of megabytes. Anything past these bounds is refused before a byte of it
// is parsed, so that no viewer can make the PC spend seconds and hundreds of
// megabytes reading one hostile offer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelago::sdp {

inline constexpr std::size_t kMaxDescriptionBytes = 256 * 1024;
inline constexpr std::size_t kMaxDescriptionLines = 8192;

// Why `text` is past the description bounds ("... bytes (at most ...)" or
// "more than ... lines"), or none. Reads no further than the bounds.
[[nodiscard]] std::optional<std::string> description_over_limits(std::string_view text);

}  // namespace pelago::sdp
