#pragma once
// Failures are values. `Error` carries a message and the chain of causes
// beneath it, outermost first; it displays as the chain joined by ": ".

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace halvern::base {

class Error {
public:
    Error() = default;
    explicit Error(std::string message);
    // A system failure: the message is the system's text for `code`.
    explicit Error(std::error_code code);
    Error(std::string message, std::error_code code);

    // The error `context` caused by this one ("write config.json" over the
    // system's text). The root cause's code is kept.
    [[nodiscard]] Error context(std::string context) const&;
    [[nodiscard]] Error context(std::string context) &&;

    // Outermost message.
    [[nodiscard]] const std::string& message() const;
    // Every message from the outermost to the root cause.
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
    // The chain joined by ": ".
    [[nodiscard]] std::string display() const;
    // The system code of the root cause, if it came from the system.
    [[nodiscard]] std::error_code code() const { return code_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
    std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return std::unexpected(Error(...))`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}
// The error for the current `errno`.
[[nodiscard]] Error last_os_error();

}  // namespace halvern::base
