#pragma once
// The inputs of one page call, decoded one at a time in the order the
// command takes them: the calling window, then its managed states, then its
// arguments by their camelCase keys. Each read gives the value or the
// failure text that answers the call; the first failure ends the call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "platform/shell/command_call.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::commands {

// Takes the value of a decoding step, or returns its failure from the body.
#define HLV_TRY(var, expr)                                       \
    auto var##_step = (expr);                                    \
    if (!var##_step) return std::unexpected(var##_step.error()); \
    auto var = std::move(*var##_step)

template <class T>
using Step = std::expected<T, std::string>;

// The most a call's argument text may hold, and how deep it may nest.
inline constexpr std::size_t kMaxArgsBytes = 1 << 20;
inline constexpr std::uint32_t kMaxArgsDepth = 32;

// A key combination as the page sends it (`KeyComboDto`).
struct Combo {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool win = false;
    std::string code;
    friend bool operator==(const Combo&, const Combo&) = default;
};

class CallInputs {
public:
    CallInputs(platform::shell::AppHandle* app, const platform::shell::CommandCall& call);

    [[nodiscard]] const std::string& command() const { return command_; }
    [[nodiscard]] platform::shell::AppHandle* app() const { return app_; }
    // The calling window's label, whatever it is.
    [[nodiscard]] const std::string& caller() const { return window_; }
    // The calling window, which must be a webview window.
    [[nodiscard]] Step<std::string> webview_window() const;

    template <class T>
    [[nodiscard]] Step<std::shared_ptr<T>> state(std::string_view key) const {
        std::shared_ptr<T> found = app_ ? app_->state<T>() : nullptr;
        if (!found) return std::unexpected(missing_state(key));
        return found;
    }

    [[nodiscard]] Step<std::string> text(std::string_view key);
    [[nodiscard]] Step<std::optional<std::string>> opt_text(std::string_view key);
    [[nodiscard]] Step<bool> flag(std::string_view key);
    [[nodiscard]] Step<std::optional<bool>> opt_flag(std::string_view key);
    // A JSON integer within the signed 64-bit range.
    [[nodiscard]] Step<std::int64_t> integer(std::string_view key);
    // A JSON integer from 0 to 2^64-1.
    [[nodiscard]] Step<std::optional<std::uint64_t>> opt_count(std::string_view key);
    [[nodiscard]] Step<double> number(std::string_view key);
    [[nodiscard]] Step<std::optional<double>> opt_number(std::string_view key);
    [[nodiscard]] Step<std::optional<Combo>> opt_combo(std::string_view key);

    [[nodiscard]] std::string missing_state(std::string_view key) const;

private:
    // The argument's value: null when absent or null; the payload's failure
    // when it cannot be read as an object.
    [[nodiscard]] Step<const base::json::Value*> lookup(std::string_view key);
    [[nodiscard]] std::string mistyped(std::string_view key, std::string_view expected,
                                       const base::json::Value& found) const;
    [[nodiscard]] std::string missing(std::string_view key) const;

    platform::shell::AppHandle* app_;
    std::string command_;
    std::string window_;
    std::string args_;
    bool bytes_;
    bool parsed_ = false;
    std::optional<std::string> payload_error_;
    base::json::Value payload_;
};

}  // namespace halvern::app::commands
