#include "transport/signaling/message_log.hpp"

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "transport/signaling/log_target.hpp"
#include "transport/signaling/ws/utf8.hpp"

namespace halvern::transport::signaling {

void log_signaling_message(std::string_view dir, std::string_view kind, std::optional<std::string_view> session,
                           bool unlogged) {
    std::string_view s = session.value_or("-");
    if (unlogged || kind == "ping" || kind == "pong") {
        HLOG_TRACE(kLogTarget, "signaling message", {"dir", dir}, {"session", s}, {"kind", kind});
    } else {
        HLOG_DEBUG(kLogTarget, "signaling message", {"dir", dir}, {"session", s}, {"kind", kind});
    }
}

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    return fmt::format("{}… ({} bytes)", ws::utf8_prefix(text, max_bytes), text.size());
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
