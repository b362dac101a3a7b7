/*
 * Rebuilds JSON values with sorted, unique object keys, and cuts UTF-8 text by characters instead
 * of bytes.
 */
#include "transport/signaling/messages/json_support.hpp"

#include <map>

namespace halvern::transport::signaling::detail {

namespace json = base::json;

json::Value canonical_json(const json::Value& value) {
    if (value.is_array()) {
        json::Array out;
        out.reserve(value.as_array().size());
        for (const auto& e : value.as_array()) out.push_back(canonical_json(e));
        return json::Value(std::move(out));
    }
    if (value.is_object()) {
        std::map<std::string, json::Value> sorted;
        // Assigning lets a later duplicate replace an earlier one: {"b":1,"a":2,"b":3} becomes
        // {"a":2,"b":3}.
        for (const auto& [k, v] : value.as_object()) sorted.insert_or_assign(k, canonical_json(v));
        json::Object out;
        out.reserve(sorted.size());
        for (auto& [k, v] : sorted) out.emplace_back(k, std::move(v));
        return json::Value(std::move(out));
    }
    return value;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size()) {
        // Continuation bytes (10xxxxxx) are not counted, so the loop stops at the lead byte of
        // character n + 1: "éa" with n = 1 gives both bytes of "é".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
        ++i;
    }
    return text.substr(0, i);
}

}  // namespace halvern::transport::signaling::detail
