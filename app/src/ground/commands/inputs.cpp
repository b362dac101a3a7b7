#include "app/src/ground/commands/inputs.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/src/ground/commands/log_target.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"

namespace halvern::app::commands {

namespace json = base::json;

CallInputs::CallInputs(platform::shell::AppHandle* app, const platform::shell::CommandCall& call)
    : app_(app), command_(call.command), window_(call.window), args_(call.args), bytes_(call.bytes) {}

Step<std::string> CallInputs::webview_window() const {
    if (window_.empty()) {
        return std::unexpected(fmt::format("command {} must be called from a webview window", command_));
    }
    return window_;
}

std::string CallInputs::missing_state(std::string_view key) const {
    return fmt::format("state not managed for field `{}` on command `{}`", key, command_);
}

std::string CallInputs::missing(std::string_view key) const {
    return fmt::format("command {} missing required key {}", command_, key);
}

std::string CallInputs::mistyped(std::string_view key, std::string_view expected, const json::Value& found) const {
    return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command_,
                       found.unexpected(), expected);
}

Step<const json::Value*> CallInputs::lookup(std::string_view key) {
    if (!parsed_) {
        parsed_ = true;
        if (bytes_) {
            payload_error_ = "the payload is raw bytes, not a JSON object of arguments";
        } else if (args_.size() > kMaxArgsBytes) {
            payload_error_ = fmt::format("the arguments are {} bytes, over the limit of {}", args_.size(), kMaxArgsBytes);
        } else if (auto value = json::parse(args_.empty() ? std::string_view("{}") : std::string_view(args_),
                                            kMaxArgsDepth)) {
            if (value->is_object()) {
                payload_ = std::move(*value);
            } else {
                payload_error_ = fmt::format("the arguments are a {}, not an object", value->unexpected());
            }
        } else {
            payload_error_ = value.error().display();
        }
        args_.clear();
        if (payload_error_) {
            HLOG_DEBUG(kTarget, "a page call's arguments not read", {"command", command_}, {"error", *payload_error_});
        }
    }
    if (payload_error_) {
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, *payload_error_));
    }
    static const json::Value null_value;
    const json::Value* found = payload_.find(key);
    return found ? found : &null_value;
}

Step<std::string> CallInputs::text(std::string_view key) {
    auto v = opt_text(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(missing(key));
    return std::move(**v);
}

Step<std::optional<std::string>> CallInputs::opt_text(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if ((*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return std::unexpected(mistyped(key, "a string", **v));
    return std::optional<std::string>((*v)->as_string());
}

Step<bool> CallInputs::flag(std::string_view key) {
    auto v = opt_flag(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(missing(key));
    return **v;
}

Step<std::optional<bool>> CallInputs::opt_flag(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if ((*v)->is_null()) return std::optional<bool>();
    if (!(*v)->is_bool()) return std::unexpected(mistyped(key, "a boolean", **v));
    return std::optional<bool>((*v)->as_bool());
}

Step<std::int64_t> CallInputs::integer(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    const json::Value& value = **v;
    if (value.is_null()) return std::unexpected(missing(key));
    if (value.is_i64()) return value.as_i64();
    if (value.is_u64() && value.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value.as_u64());
    }
    return std::unexpected(mistyped(key, "i64", value));
}

Step<std::optional<std::uint64_t>> CallInputs::opt_count(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    const json::Value& value = **v;
    if (value.is_null()) return std::optional<std::uint64_t>();
    if (value.is_u64()) return std::optional<std::uint64_t>(value.as_u64());
    return std::unexpected(mistyped(key, "u64", value));
}

Step<double> CallInputs::number(std::string_view key) {
    auto v = opt_number(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(missing(key));
    return **v;
}

Step<std::optional<double>> CallInputs::opt_number(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    const json::Value& value = **v;
    if (value.is_null()) return std::optional<double>();
    if (value.is_f64()) return std::optional<double>(value.as_f64());
    if (value.is_u64()) return std::optional<double>(static_cast<double>(value.as_u64()));
    if (value.is_i64()) return std::optional<double>(static_cast<double>(value.as_i64()));
    return std::unexpected(mistyped(key, "f64", value));
}

Step<std::optional<Combo>> CallInputs::opt_combo(std::string_view key) {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    const json::Value& value = **v;
    if (value.is_null()) return std::optional<Combo>();
    if (!value.is_object()) return std::unexpected(mistyped(key, "struct KeyComboDto", value));
    Combo combo;
    for (auto [name, field] : {std::pair{"ctrl", &combo.ctrl}, std::pair{"alt", &combo.alt},
                               std::pair{"shift", &combo.shift}, std::pair{"win", &combo.win}}) {
        const json::Value* f = value.find(name);
        if (!f || !f->is_bool()) {
            return std::unexpected(fmt::format("invalid args `{}` for command `{}`: the combination's `{}` is not "
                                               "a boolean",
                                               key, command_, name));
        }
        *field = f->as_bool();
    }
    const json::Value* code = value.find("code");
    if (!code || !code->is_string()) {
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: the combination's `code` is not a string", key, command_));
    }
    combo.code = code->as_string();
    return std::optional<Combo>(std::move(combo));
}

}  // namespace halvern::app::commands
