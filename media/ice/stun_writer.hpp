#pragma once
// Builds STUN messages: header first, attributes in call order, then
// MESSAGE-INTEGRITY and FINGERPRINT last, as RFC 8489 section 14 orders them.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "media/ice/stun_message.hpp"

namespace pelago::ice {

class StunWriter {
public:
    StunWriter(std::uint16_t method, StunClass cls, const TransactionId& tid);

    StunWriter& username(std::string_view name);
    StunWriter& priority(std::uint32_t value);
    StunWriter& use_candidate();
    StunWriter& ice_controlling(std::uint64_t tie_breaker);
    StunWriter& ice_controlled(std::uint64_t tie_breaker);
    StunWriter& xor_mapped_address(const SocketAddr& addr);
    StunWriter& error_code(std::uint16_t code, std::string_view reason);
    StunWriter& unknown_attributes(std::span<const std::uint16_t> types);
    StunWriter& software(std::string_view text);
    // Any other attribute, its value padded to four bytes.
    StunWriter& attribute(std::uint16_t type, std::span<const std::uint8_t> value);

    // Appends MESSAGE-INTEGRITY keyed with `key` (the short-term password).
    StunWriter& integrity(std::span<const std::uint8_t> key);
    StunWriter& integrity(std::string_view password);
    // Appends FINGERPRINT and gives the message.
    [[nodiscard]] std::vector<std::uint8_t> finish_with_fingerprint();
    [[nodiscard]] std::vector<std::uint8_t> finish();

private:
    void set_length(std::size_t body);
    TransactionId tid_;
    std::vector<std::uint8_t> out_;
};

}  // namespace pelago::ice
