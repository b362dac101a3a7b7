#pragma once
// A parsed JSON value that keeps what a reader needs to judge it later:
// integers apart from reals (non-negative integers as unsigned, negative ones
// as signed; "-0", fractions, exponents and integers beyond 64 bits as reals),
// and object members in text order with repeated keys kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvern::base::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}                       // NOLINT
    Value(bool b) : v_(b) {}                                     // NOLINT
    Value(std::uint64_t u) : v_(u) {}                            // NOLINT
    Value(std::int64_t i) : v_(i) {}                             // NOLINT
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}           // NOLINT
    Value(double d) : v_(d) {}                                   // NOLINT
    Value(std::string s) : v_(std::move(s)) {}                   // NOLINT
    Value(const char* s) : v_(std::string(s)) {}                 // NOLINT
    Value(Array a) : v_(std::move(a)) {}                         // NOLINT
    Value(Object o) : v_(std::move(o)) {}                        // NOLINT

    [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    [[nodiscard]] bool is_bool() const { return std::holds_alternative<bool>(v_); }
    [[nodiscard]] bool is_u64() const { return std::holds_alternative<std::uint64_t>(v_); }
    [[nodiscard]] bool is_i64() const { return std::holds_alternative<std::int64_t>(v_); }
    [[nodiscard]] bool is_integer() const { return is_u64() || is_i64(); }
    [[nodiscard]] bool is_f64() const { return std::holds_alternative<double>(v_); }
    [[nodiscard]] bool is_string() const { return std::holds_alternative<std::string>(v_); }
    [[nodiscard]] bool is_array() const { return std::holds_alternative<Array>(v_); }
    [[nodiscard]] bool is_object() const { return std::holds_alternative<Object>(v_); }

    [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
    [[nodiscard]] std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
    [[nodiscard]] std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
    [[nodiscard]] double as_f64() const { return std::get<double>(v_); }
    [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
    [[nodiscard]] std::string& as_string() { return std::get<std::string>(v_); }
    [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
    [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
    [[nodiscard]] const Object& as_object() const { return std::get<Object>(v_); }
    [[nodiscard]] Object& as_object() { return std::get<Object>(v_); }

    // The first member named `key` of an object, or null.
    [[nodiscard]] const Value* find(std::string_view key) const;

    // How an error names what it found: "null", "boolean `true`",
    // "integer `7`", "floating point `1.0`", "string \"text\"", "sequence",
    // "map".
    [[nodiscard]] std::string unexpected() const;

    [[nodiscard]] const Storage& storage() const { return v_; }
    friend bool operator==(const Value&, const Value&) = default;

private:
    Storage v_;
};

// Conversions to and from nlohmann's ordered values. A repeated key keeps the
// last value, as a JSON object model must.
[[nodiscard]] nlohmann::ordered_json to_nlohmann(const Value& value);
[[nodiscard]] Value from_nlohmann(const nlohmann::ordered_json& value);

}  // namespace halvern::base::json
