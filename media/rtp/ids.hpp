#pragma once
// Building the stack's fixed-size text ids from text, and the RTP-level error.

#include <string>
#include <string_view>
#include <utility>

#include "media/common/ids.hpp"

namespace pelago {

// Builds a `Mid` or a `Rid` from any text: ASCII letters and digits are kept,
// every other character (a whole UTF-8 sequence counting as one) becomes '_',
// the result is cut to the id's size and filled with spaces. Never fails.
template <class Id>
[[nodiscard]] Id ascii_id_from_str(std::string_view text) {
    return Id::from_str(text);
}

// The RTP-level error. `CryptoError` and `Io` carry the text of the error of
// the layer below; `ParseHeader` has a fixed text.
class RtpError {
public:
    enum class Kind { CryptoError, Io, ParseHeader };

    [[nodiscard]] static RtpError crypto(std::string text) { return RtpError(Kind::CryptoError, std::move(text)); }
    [[nodiscard]] static RtpError io(std::string text) { return RtpError(Kind::Io, std::move(text)); }
    [[nodiscard]] static RtpError parse_header() { return RtpError(Kind::ParseHeader, "Failed to parse RTP header"); }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The display text.
    [[nodiscard]] const std::string& text() const { return text_; }

    friend bool operator==(const RtpError&, const RtpError&) = default;

private:
    RtpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace pelago
