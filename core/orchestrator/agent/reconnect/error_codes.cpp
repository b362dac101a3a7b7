/*
 * Judges the code of an error frame against a fixed table and turns a fatal one into a FatalError
 * that the caller keeps. The lookup is shared: classify_error_code decides whether on_error_frame
 * builds a refusal or only logs. Nothing here changes between calls, so the same code gets the
 * same verdict each time.
 */
#include "core/orchestrator/agent/reconnect/error_codes.hpp"

#include <array>

#include "base/log/log.hpp"

namespace halvern::core::reconnect {

namespace {

constexpr std::string_view kAgentTarget = "halvern_core::agent";

// The size is written out, so an extra row fails to compile until it is raised; raising it without
// a row leaves an empty, non-fatal code that would match empty input.
constexpr std::array<ErrorCodeRow, 36> kCodes{{
    {"bad_json", false},
    {"bad_message", false},
    {"message_too_large", false},
    {"protocol_unsupported", true},
    {"not_authenticated", true},
    {"auth_timeout", false},
    {"rate_limited", false},
    {"already_hello", true},
    {"invalid_pubkey", true},
    {"pubkey_mismatch", true},
    {"no_challenge", true},
    {"bad_signature", true},
    {"replaced", true},
    {"unauthorized", true},
    {"not_bound", true},
    {"device_offline", false},
    {"ticket_invalid", false},
    {"unknown_session", false},
    {"too_many_sessions", false},
    {"invalid_code", false},
    {"expired_code", false},
    {"code_used", false},
    {"not_found", true},
    {"invalid_name", false},
    {"origin_refused", true},
    {"payload_too_large", true},
    {"clock_skew", false},
    {"nonce_reused", false},
    {"digest_mismatch", false},
    {"request_timeout", false},
    {"service_unavailable", false},
    {"beta_required", true},
    {"account_blocked", true},
    {"device_blocked", true},
    {"account_mismatch", true},
    {"internal", false},
}};

// Only for the log line and called once a code is known to be fatal: bad_signature gives "fatal",
// device_blocked gives "blocked".
std::string_view fatal_kind(std::string_view code) {
    if (code == "replaced") return "replaced";
    if (code == "device_blocked") return "blocked";
    if (code == "protocol_unsupported") return "outdated";
    return "fatal";
}

}  // namespace

std::span<const ErrorCodeRow> error_code_table() { return kCodes; }

ErrorCodeClass classify_error_code(std::string_view code) {
    for (const auto& row : kCodes) {
        if (row.code == code) return row.fatal ? ErrorCodeClass::Fatal : ErrorCodeClass::Transient;
    }
    return ErrorCodeClass::Unknown;
}

// For a text code the view points into this object, so it must not outlive it.
std::string_view FatalError::code_text() const {
    if (const auto* text = std::get_if<std::string>(&code)) return *text;
    return "replaced";
}

std::optional<FatalError> on_error_frame(std::string_view code, std::optional<std::string> message,
                                         std::string_view during) {
    std::optional<FatalError> result;
    // Tested before the table, which also lists it as fatal: stored as plain text, it would make
    // replaced() false and judge_refusal would choose the slow retry.
    if (code == "replaced") {
        result = FatalError{FatalError::Replaced{}, std::nullopt};
    } else if (classify_error_code(code) == ErrorCodeClass::Fatal) {
        result = FatalError{std::string(code), std::nullopt};
    }
    if (result) {
        HLOG_DEBUG(kAgentTarget, "error frame with a fatal code: the usual reconnecting cannot help", {"code", code},
                   {"kind", fatal_kind(code)}, {"during", during});
        result->message = std::move(message);
        return result;
    }
    HLOG_WARN(kAgentTarget, "the backend refused this attempt with a transient or unknown code: retrying at the usual pace",
              {"code", code}, {"message", message ? std::string_view(*message) : std::string_view("-")},
              {"known", classify_error_code(code) != ErrorCodeClass::Unknown}, {"during", during});
    return std::nullopt;
}

}  // namespace halvern::core::reconnect
