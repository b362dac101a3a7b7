#pragma once
// The one DTLS certificate fingerprint an offer announces, so that the offer
// signature covers exactly the certificate the viewer will present. Browsers
// repeat it in every media section; every copy must carry the same value.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace halvern::core::viewer_keys {

enum class SdpFingerprintRefusal {
    LineEnd,   // a carriage return not followed by a line feed
    None,      // no fingerprint line
    Name,      // not written exactly "a=fingerprint:"
    Form,      // not "<hash> <32 hexadecimal pairs joined by colons>"
    Alg,       // a hash function other than "sha-256"
    Mismatch,  // two lines with different values
};

// "line_end", "none", "name", "form", "alg", "mismatch".
[[nodiscard]] const char* refusal_name(SdpFingerprintRefusal why);

[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, SdpFingerprintRefusal> sdp_fingerprint(
    std::string_view sdp);

}  // namespace halvern::core::viewer_keys
