#pragma once
// What the record files' readers and writers share beyond the strict
// decoder: a keyed map whose repeated key keeps its last value, and the
// exact pretty form.

#include <expected>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/decode.hpp"

namespace halvern::base::json {

// An object used as a keyed map: keys in byte order, the last of two equal
// keys wins.
template <class T>
struct Decode<std::map<std::string, T>> {
    static bool from_stream(Reader& r, std::map<std::string, T>& out) {
        if (r.peek_ws() != '{') return r.invalid_type("a map");
        if (!r.enter()) return false;
        r.eat();
        out.clear();
        bool first = true;
        std::string key;
        while (r.next_key(key, first)) {
            T value{};
            if (!r.parse_colon() || !Decode<T>::from_stream(r, value)) return false;
            out.insert_or_assign(key, std::move(value));
        }
        if (r.failed()) return false;
        r.leave();
        return r.end_object();
    }
    static bool from_value(const Value& v, std::map<std::string, T>& out, JsonError& err) {
        if (!v.is_object()) return detail::value_error(err, detail::invalid_type_text(v.unexpected(), "a map"));
        out.clear();
        for (const auto& [key, item] : v.as_object()) {
            T value{};
            if (!Decode<T>::from_value(item, value, err)) return false;
            out.insert_or_assign(key, std::move(value));
        }
        return true;
    }
};

}  // namespace halvern::base::json

namespace halvern::app::updater {

// One member a line, two spaces a level, ": " after a name, "{}" when
// empty, no line break at the end.
[[nodiscard]] inline std::expected<std::string, std::string> dump_record(const nlohmann::ordered_json& value) {
    if (value.is_object() && value.empty()) return std::string("{}");
    try {
        return value.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace halvern::app::updater
