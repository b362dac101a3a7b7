#pragma once
// The codec an a=rtpmap line's encoding name names, without regard to ASCII
// case.

#include <cstdint>
#include <string_view>

#include "media/packet/codec.hpp"

namespace pelago::sdp::pc {

[[nodiscard]] Codec codec_from_name(std::string_view name);

// The same for a name of two to four bytes given as one word, its first
// byte lowest and zeros above its last.
[[nodiscard]] Codec codec_from_short_name(std::uint32_t word, std::size_t size);

}  // namespace pelago::sdp::pc
