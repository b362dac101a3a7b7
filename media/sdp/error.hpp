#pragma once
// The stack's SDP error: a description that did not parse, or one that
// parsed but does not fit the session.

#include <string>
#include <utility>

namespace pelago::sdp {

class SdpError {
public:
    enum class Kind { ParseError, Inconsistent };

    [[nodiscard]] static SdpError parse_error(std::string text) { return {Kind::ParseError, std::move(text)}; }
    [[nodiscard]] static SdpError inconsistent(std::string text) { return {Kind::Inconsistent, std::move(text)}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    // "SDP parse: " or "SDP inconsistent: " followed by the text.
    [[nodiscard]] std::string display() const {
        return (kind_ == Kind::ParseError ? "SDP parse: " : "SDP inconsistent: ") + text_;
    }
    // ParseError("...") or Inconsistent("...").
    [[nodiscard]] std::string debug() const {
        return (kind_ == Kind::ParseError ? "ParseError(\"" : "Inconsistent(\"") + text_ + "\")";
    }

    friend bool operator==(const SdpError&, const SdpError&) = default;

private:
    SdpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace pelago::sdp
