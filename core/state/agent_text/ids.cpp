#include "core/state/agent_text/ids.hpp"

#include <algorithm>

#include "base/base64.hpp"

namespace halvern::core::agent_text {

namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> canonical(std::string_view text, std::size_t chars) {
    if (text.size() != chars) return std::nullopt;
    auto bytes = base::base64url_decode(text);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace

ParsedId parse_key_id(std::string_view text) {
    if (text.empty()) return ParsedId{};
    auto bytes = canonical<16>(text, 22);
    if (!bytes) return ParsedId{ParsedId::Kind::Invalid, {}};
    return ParsedId{ParsedId::Kind::Bytes, *bytes};
}

}  // namespace halvern::core::agent_text
