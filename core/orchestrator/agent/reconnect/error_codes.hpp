#pragma once
// The backend's error codes with their fatal flag, and the judgement of an
// error frame that ended an attempt or a live connection: a fatal code is
// kept by the run loop as a refusal, a transient or unknown one is only
// logged and the agent keeps reconnecting at its usual pace.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace halvern::core::reconnect {

struct ErrorCodeRow {
    std::string_view code;
    bool fatal = false;
};

// Every code the agent knows, in the order of the lookup.
[[nodiscard]] std::span<const ErrorCodeRow> error_code_table();

enum class ErrorCodeClass { Transient, Fatal, Unknown };

// Compared byte for byte as whole texts.
[[nodiscard]] ErrorCodeClass classify_error_code(std::string_view code);

// The refusal a fatal error frame leaves.
struct FatalError {
    struct Replaced {
        friend bool operator==(const Replaced&, const Replaced&) = default;
    };
    std::variant<Replaced, std::string> code;
    std::optional<std::string> message;

    [[nodiscard]] bool replaced() const { return std::holds_alternative<Replaced>(code); }
    // "replaced", or the code's text.
    [[nodiscard]] std::string_view code_text() const;
    // The same refusal again: both `replaced`, or the same code text.
    [[nodiscard]] bool same_as(const FatalError& other) const { return code == other.code; }
};

// Logs the frame's verdict; gives the refusal for a fatal code, none for a
// transient or unknown one (its message is dropped). `during` names what the
// connection was doing: "a live connection", or the handshake step refused.
[[nodiscard]] std::optional<FatalError> on_error_frame(std::string_view code, std::optional<std::string> message,
                                                       std::string_view during);

}  // namespace halvern::core::reconnect
