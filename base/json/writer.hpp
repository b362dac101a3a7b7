#pragma once
// The exact JSON writer. Compact: no spaces. Pretty: two-space indent, one
// member or element a line, ": " after keys, "{}" and "[]" when empty, no
// final line break. Strings are escaped as standard JSON (\" \\ \b \f \n \r
// \t, other control characters as lower-case \u00xx); characters beyond
// ASCII are written as they are (UTF-8). Reals in their shortest round-trip
// form (see number.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/value.hpp"

namespace halvern::base::json {

enum class Style { Compact, Pretty };

// Appends `s` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

class Writer {
public:
    explicit Writer(Style style = Style::Compact) : style_(style) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& string(std::string_view s);
    Writer& boolean(bool b);
    Writer& null();
    Writer& u64(std::uint64_t v);
    Writer& i64(std::int64_t v);
    Writer& f64(double v);
    Writer& value(const Value& v);
    Writer& value(const nlohmann::ordered_json& v);
    // A value that is already JSON text.
    Writer& raw(std::string_view json);

    // key(k) followed by the value.
    Writer& member(std::string_view k, std::string_view s) { return key(k).string(s); }
    Writer& member(std::string_view k, const char* s) { return key(k).string(s); }
    Writer& member(std::string_view k, const std::string& s) { return key(k).string(s); }
    Writer& member(std::string_view k, bool b) { return key(k).boolean(b); }
    Writer& member(std::string_view k, std::uint64_t v) { return key(k).u64(v); }
    Writer& member(std::string_view k, std::uint32_t v) { return key(k).u64(v); }
    Writer& member(std::string_view k, std::int64_t v) { return key(k).i64(v); }
    Writer& member(std::string_view k, std::int32_t v) { return key(k).i64(v); }
    Writer& member(std::string_view k, double v) { return key(k).f64(v); }
    Writer& member(std::string_view k, const Value& v) { return key(k).value(v); }
    // The text, or null without one.
    Writer& member(std::string_view k, const std::optional<std::string>& s) {
        key(k);
        return s ? string(*s) : null();
    }

    [[nodiscard]] const std::string& str() const { return out_; }
    [[nodiscard]] std::string take() { return std::move(out_); }

private:
    struct Frame {
        bool object;
        bool empty = true;
    };
    void before_value();
    void newline_indent(std::size_t depth);

    Style style_;
    std::string out_;
    std::vector<Frame> stack_;
    bool after_key_ = false;
};

[[nodiscard]] std::string to_string(const Value& v, Style style = Style::Compact);
[[nodiscard]] std::string to_string(const nlohmann::ordered_json& v, Style style = Style::Compact);

}  // namespace halvern::base::json
