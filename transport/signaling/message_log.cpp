#include "transport/signaling/message_log.hpp"

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "transport/signaling/log_target.hpp"

namespace halvern::transport::signaling {

void log_signaling_message(std::string_view dir, std::string_view kind, std::optional<std::string_view> session) {
    std::string_view s = session.value_or("-");
    if (kind == "ping" || kind == "pong") {
        HLOG_TRACE(kLogTarget, "signaling message", {"dir", dir}, {"session", s}, {"kind", kind});
    } else {
        HLOG_DEBUG(kLogTarget, "signaling message", {"dir", dir}, {"session", s}, {"kind", kind});
    }
}

std::string peek_message_type(std::string_view text) {
    auto value = base::json::parse(text);
    if (!value || !value->is_object()) return "?";
    // Of a repeated "type", the last one stands, as a JSON object model has it.
    const base::json::Value* type = nullptr;
    for (const auto& [k, v] : value->as_object()) {
        if (k == "type") type = &v;
    }
    if (!type || !type->is_string()) return "?";
    return type->as_string();
}

}  // namespace halvern::transport::signaling
