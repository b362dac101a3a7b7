/*
 * Gives a text its own heap copy of the given bytes, which `release` later frees; empty input
 * allocates nothing and leaves the text empty.
 */
#include "media/sdp/text.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace pelago::sdp {

void Text::assign(std::string_view s) {
    // Checked before the size is narrowed to 32 bits below.
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("sdp::Text too long");
    if (s.empty()) return;
    char* bytes = new char[s.size()];
    std::memcpy(bytes, s.data(), s.size());
    data_ = bytes;
    size_ = static_cast<std::uint32_t>(s.size());
    owned_ = true;
}

}  // namespace pelago::sdp
