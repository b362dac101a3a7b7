#pragma once
// Typed decoding of JSON records, declared as tables of fields:
//
//   struct GameBinding { std::string exe_path, window_class, display_name; };
//   const json::Fields<GameBinding>& json_fields(const GameBinding*) {
//       static const auto* fields = new json::Fields<GameBinding>("struct GameBinding", {
//           json::req<&GameBinding::exe_path>("exe_path"),
//           json::req<&GameBinding::window_class>("window_class"),
//           json::opt<&GameBinding::display_name>("display_name"),
//       });
//       return *fields;
//   }
//   auto binding = json::from_str<GameBinding>(text);
//
// Tables (of fields, enumerations and tagged messages) are made once and
// never destroyed, as above: a thread may still read or write a record while
// the process exits.
//
// A record reads from an object (members in any order; unknown members
// skipped with their values; a repeated member refused with
// "duplicate field `key`"; an absent `req` member refused with
// "missing field `key`", an absent `opt` member keeping the record's default
// value) or, where allowed, from an array holding the members in table order.
// Members that are `std::optional` take null as "no value". Nothing converts
// between JSON types: integers refuse reals (`8000.0`, `1e3`, `-0`) and
// numbers in strings, texts refuse numbers.
//
// Two sources share the tables: a text being read (`from_str`: every error
// carries its line and column) and an already parsed `Value` (`from_value`:
// errors carry no position). Enumerations are declared as tables of wire
// texts (`json_enum`), other types by specialising `Decode<T>`.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace halvern::base::json {

template <class T>
struct Decode;

namespace detail {

std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_integer_text(std::string_view integer, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
std::string unknown_variant_text(std::string_view variant, const std::vector<std::string_view>& expected);
std::string duplicate_field_text(std::string_view name);
std::string missing_field_text(std::string_view name);
// "unknown field `x`, expected `a`", "… expected `a` or `b`",
// "… expected one of `a`, `b`, `c`", "…, there are no fields".
std::string unknown_field_text(std::string_view name, const std::vector<std::string_view>& expected);
// "struct X with 1 element" / "… with 3 elements".
std::string with_elements(std::string_view expecting, std::size_t n);
// "1 element in sequence" / "3 elements in sequence".
std::string elements_in_sequence(std::size_t n);

inline bool value_error(JsonError& err, std::string message) {
    err = JsonError{std::move(message), 0, 0};
    return false;
}

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else return "i64";
}

// Checks a parsed number against an integer type; the message on failure.
template <class I>
std::optional<std::string> integer_from(const Value& v, I& out) {
    constexpr auto name = integer_name<I>();
    if (v.is_u64()) {
        std::uint64_t u = v.as_u64();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            return invalid_value_integer_text(std::to_string(u), name);
        }
        out = static_cast<I>(u);
        return std::nullopt;
    }
    if (v.is_i64()) {
        std::int64_t i = v.as_i64();
        if constexpr (std::is_unsigned_v<I>) {
            return invalid_value_integer_text(std::to_string(i), name);
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                return invalid_value_integer_text(std::to_string(i), name);
            }
            out = static_cast<I>(i);
            return std::nullopt;
        }
    }
    return invalid_type_text(v.unexpected(), name);
}

template <class T>
concept HasFields = requires { json_fields(static_cast<const T*>(nullptr)); };
template <class T>
concept HasEnum = requires { json_enum(static_cast<const T*>(nullptr)); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <auto Member>
struct member_traits;
template <class C, class M, M C::*Member>
struct member_traits<Member> {
    using Class = C;
    using Type = M;
};

}  // namespace detail

// What a record does with a member its table does not name.
enum class Unknown {
    Skip,    // passed over with its value
    Refuse,  // "unknown field `x`, expected …"
};

enum class Presence {
    Required,  // absent: "missing field `name`"
    Default,   // absent: the record's default value
};

template <class T>
struct FieldSpec {
    std::string_view name;
    Presence presence;
    bool (*from_stream)(Reader&, T&);
    bool (*from_value)(const Value&, T&, JsonError&);
};

template <auto Member>
[[nodiscard]] constexpr FieldSpec<typename detail::member_traits<Member>::Class> field(std::string_view name,
                                                                                     Presence presence) {
    using C = typename detail::member_traits<Member>::Class;
    using M = typename detail::member_traits<Member>::Type;
    return FieldSpec<C>{
        name,
        presence,
        [](Reader& r, C& out) { return Decode<M>::from_stream(r, out.*Member); },
        [](const Value& v, C& out, JsonError& err) { return Decode<M>::from_value(v, out.*Member, err); },
    };
}

// A member that must be present (a `std::optional` member takes null).
template <auto Member>
[[nodiscard]] constexpr auto req(std::string_view name) {
    return field<Member>(name, Presence::Required);
}
// A member that may be absent and then keeps the record's default value;
// for a `std::optional` member absent and null both mean no value.
template <auto Member>
[[nodiscard]] constexpr auto opt(std::string_view name) {
    return field<Member>(name, Presence::Default);
}

template <class T>
class Fields {
public:
    // `expecting` names the record in errors ("struct Config",
    // "struct variant ServerToAgent::Challenge"). With `array_form` the
    // record may also be an array of its members in table order.
    Fields(std::string expecting, std::initializer_list<FieldSpec<T>> fields, bool array_form = true,
           Unknown unknown = Unknown::Skip)
        : expecting_(std::move(expecting)), fields_(fields), array_form_(array_form), unknown_(unknown) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].presence == Presence::Required) least_ = i + 1;
            names_.push_back(fields_[i].name);
        }
    }

    [[nodiscard]] const std::string& expecting() const { return expecting_; }
    [[nodiscard]] const std::vector<FieldSpec<T>>& fields() const { return fields_; }
    [[nodiscard]] bool array_form() const { return array_form_; }
    [[nodiscard]] Unknown unknown() const { return unknown_; }
    // How many leading array elements the array form needs.
    [[nodiscard]] std::size_t least_elements() const { return least_; }

    [[nodiscard]] int index_of(std::string_view name) const {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].name == name) return static_cast<int>(i);
        }
        return -1;
    }

    bool from_stream(Reader& r, T& out) const;
    bool from_value(const Value& v, T& out, JsonError& err) const;

private:
    bool object_from_stream(Reader& r, T& out, std::optional<JsonError>& pending) const;
    bool array_from_stream(Reader& r, T& out, std::optional<JsonError>& pending) const;

    std::string expecting_;
    std::vector<FieldSpec<T>> fields_;
    bool array_form_;
    Unknown unknown_;
    std::vector<std::string_view> names_;
    std::size_t least_ = 0;
};

// An enumeration's wire texts, in declaration order, with their values.
template <class E>
class EnumTable {
public:
    EnumTable(std::initializer_list<std::pair<std::string_view, E>> entries) : entries_(entries) {
        for (const auto& e : entries_) names_.push_back(e.first);
    }
    [[nodiscard]] std::optional<E> find(std::string_view text) const {
        for (const auto& [name, value] : entries_) {
            if (name == text) return value;
        }
        return std::nullopt;
    }
    [[nodiscard]] std::string_view name_of(E value) const {
        for (const auto& [name, v] : entries_) {
            if (v == value) return name;
        }
        return {};
    }
    [[nodiscard]] const std::vector<std::string_view>& names() const { return names_; }

private:
    std::vector<std::pair<std::string_view, E>> entries_;
    std::vector<std::string_view> names_;
};

// ---------------------------------------------------------------------------
// Decoders of the basic types.

template <>
struct Decode<bool> {
    static bool from_stream(Reader& r, bool& out) {
        auto c = r.peek_ws();
        if (c == 't' || c == 'f') {
            r.eat();
            if (!r.parse_ident(*c == 't' ? "rue" : "alse")) return false;
            out = *c == 't';
            return true;
        }
        return r.invalid_type("a boolean");
    }
    static bool from_value(const Value& v, bool& out, JsonError& err) {
        if (!v.is_bool()) return detail::value_error(err, detail::invalid_type_text(v.unexpected(), "a boolean"));
        out = v.as_bool();
        return true;
    }
};

template <>
struct Decode<std::string> {
    static bool from_stream(Reader& r, std::string& out) {
        if (r.peek_ws() == '"') {
            r.eat();
            return r.parse_string(out);
        }
        return r.invalid_type("a string");
    }
    static bool from_value(const Value& v, std::string& out, JsonError& err) {
        if (!v.is_string()) return detail::value_error(err, detail::invalid_type_text(v.unexpected(), "a string"));
        out = v.as_string();
        return true;
    }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Decode<I> {
    static bool from_stream(Reader& r, I& out) {
        auto c = r.peek_ws();
        if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
            Value v;
            if (!r.parse_number(v)) return false;
            if (auto message = detail::integer_from(v, out)) return r.fail(std::move(*message));
            return true;
        }
        return r.invalid_type(detail::integer_name<I>());
    }
    static bool from_value(const Value& v, I& out, JsonError& err) {
        if (auto message = detail::integer_from(v, out)) return detail::value_error(err, std::move(*message));
        return true;
    }
};

template <>
struct Decode<double> {
    static bool from_stream(Reader& r, double& out) {
        auto c = r.peek_ws();
        if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) {
            Value v;
            if (!r.parse_number(v)) return false;
            JsonError unused;
            return from_value(v, out, unused);
        }
        return r.invalid_type("f64");
    }
    static bool from_value(const Value& v, double& out, JsonError& err) {
        if (v.is_f64()) out = v.as_f64();
        else if (v.is_u64()) out = static_cast<double>(v.as_u64());
        else if (v.is_i64()) out = static_cast<double>(v.as_i64());
        else return detail::value_error(err, detail::invalid_type_text(v.unexpected(), "f64"));
        return true;
    }
};

template <>
struct Decode<Value> {
    static bool from_stream(Reader& r, Value& out) { return r.parse_value(&out); }
    static bool from_value(const Value& v, Value& out, JsonError&) {
        out = v;
        return true;
    }
};

template <class T>
struct Decode<std::optional<T>> {
    static bool from_stream(Reader& r, std::optional<T>& out) {
        if (r.peek_ws() == 'n') {
            r.eat();
            if (!r.parse_ident("ull")) return false;
            out.reset();
            return true;
        }
        T value{};
        if (!Decode<T>::from_stream(r, value)) return false;
        out = std::move(value);
        return true;
    }
    static bool from_value(const Value& v, std::optional<T>& out, JsonError& err) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        T value{};
        if (!Decode<T>::from_value(v, value, err)) return false;
        out = std::move(value);
        return true;
    }
};

template <class T>
struct Decode<std::vector<T>> {
    static bool from_stream(Reader& r, std::vector<T>& out) {
        if (r.peek_ws() != '[') return r.invalid_type("a sequence");
        if (!r.enter()) return false;
        r.eat();
        out.clear();
        bool first = true;
        while (r.next_element(first)) {
            T item{};
            if (!Decode<T>::from_stream(r, item)) return false;
            out.push_back(std::move(item));
        }
        if (r.failed()) return false;
        r.leave();
        return r.end_array();
    }
    static bool from_value(const Value& v, std::vector<T>& out, JsonError& err) {
        if (!v.is_array()) return detail::value_error(err, detail::invalid_type_text(v.unexpected(), "a sequence"));
        out.clear();
        out.reserve(v.as_array().size());
        for (const auto& e : v.as_array()) {
            T item{};
            if (!Decode<T>::from_value(e, item, err)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }
};

template <class T>
    requires detail::HasFields<T>
struct Decode<T> {
    static bool from_stream(Reader& r, T& out) { return json_fields(static_cast<const T*>(nullptr)).from_stream(r, out); }
    static bool from_value(const Value& v, T& out, JsonError& err) {
        return json_fields(static_cast<const T*>(nullptr)).from_value(v, out, err);
    }
};

// An enumeration of unit values: a string holding a wire text, or an object
// with that text as its single member whose value is null (or, in a parsed
// value, an empty object).
template <class E>
    requires detail::HasEnum<E>
struct Decode<E> {
    static const EnumTable<E>& table() { return json_enum(static_cast<const E*>(nullptr)); }

    static bool from_stream(Reader& r, E& out) {
        auto c = r.peek_ws();
        if (!c) return r.fail_peek(text::kEofValue);
        if (*c == '"') {
            r.eat();
            std::string s;
            if (!r.parse_string(s)) return false;
            return pick(s, out) || r.fail(detail::unknown_variant_text(s, table().names()));
        }
        if (*c == '{') {
            if (!r.enter()) return false;
            r.eat();
            if (r.peek_ws() != '"') return r.invalid_type("variant identifier");
            r.eat();
            std::string s;
            if (!r.parse_string(s)) return false;
            if (!pick(s, out)) return r.fail(detail::unknown_variant_text(s, table().names()));
            if (!r.parse_colon()) return false;
            if (r.peek_ws() == 'n') {
                r.eat();
                if (!r.parse_ident("ull")) return false;
            } else {
                return r.invalid_type("unit");
            }
            auto end = r.peek_ws();
            if (!end) return r.fail(text::kEofObject);
            if (*end != '}') return r.fail(text::kExpectedValue);
            r.eat();
            r.leave();
            return true;
        }
        return r.fail_peek(text::kExpectedValue);
    }

    static bool from_value(const Value& v, E& out, JsonError& err) {
        if (v.is_string()) {
            return pick(v.as_string(), out) ||
                   detail::value_error(err, detail::unknown_variant_text(v.as_string(), table().names()));
        }
        if (v.is_object()) {
            const auto& members = v.as_object();
            if (members.size() != 1) {
                return detail::value_error(err, "invalid value: map, expected map with a single key");
            }
            const auto& [name, inner] = members.front();
            if (!pick(name, out)) {
                return detail::value_error(err, detail::unknown_variant_text(name, table().names()));
            }
            bool unit = inner.is_null() || (inner.is_object() && inner.as_object().empty());
            if (!unit) return detail::value_error(err, detail::invalid_type_text(inner.unexpected(), "unit"));
            return true;
        }
        return detail::value_error(err, detail::invalid_type_text(v.unexpected(), "string or map"));
    }

private:
    static bool pick(std::string_view text, E& out) {
        auto found = table().find(text);
        if (!found) return false;
        out = *found;
        return true;
    }
};

// ---------------------------------------------------------------------------
// Records.

namespace detail {

// The frame of a record or message read from a text: an object, or, with
// `array_form`, an array, each through its body reader (`bool(pending&)`,
// called after the opening bracket, within the nesting budget). A body that
// finds a fault of the record rather than of the text (a duplicate or a
// missing member, too few elements) leaves it in `pending` and stops: the
// bracket that closes the record is still taken, so that the fault's
// position stands after it. A text fault ends the read at once.
template <class ObjectBody, class ArrayBody>
bool read_framed(Reader& r, std::string_view expecting, bool array_form, ObjectBody object_body,
                 ArrayBody array_body) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek(text::kEofValue);
    std::optional<JsonError> pending;
    if (*c == '{') {
        if (!r.enter()) return false;
        r.eat();
        bool ok = object_body(pending);
        r.leave();
        if (!ok && !pending) return false;
        if (r.peek_ws() == '}') r.eat();
    } else if (*c == '[' && array_form) {
        if (!r.enter()) return false;
        r.eat();
        bool ok = array_body(pending);
        r.leave();
        if (!ok && !pending) return false;
        if (!pending) return r.end_array();
        if (r.peek_ws() == ']') r.eat();
    } else {
        return r.invalid_type(expecting);
    }
    if (pending) {
        r.set_error(std::move(*pending));
        r.fix_position();
        return false;
    }
    return true;
}

}  // namespace detail

template <class T>
bool Fields<T>::from_stream(Reader& r, T& out) const {
    return detail::read_framed(
        r, expecting_, array_form_, [&](std::optional<JsonError>& pending) { return object_from_stream(r, out, pending); },
        [&](std::optional<JsonError>& pending) { return array_from_stream(r, out, pending); });
}

template <class T>
bool Fields<T>::object_from_stream(Reader& r, T& out, std::optional<JsonError>& pending) const {
    std::vector<bool> seen(fields_.size(), false);
    bool first = true;
    std::string key;
    while (r.next_key(key, first)) {
        int idx = index_of(key);
        if (idx < 0) {
            if (unknown_ == Unknown::Refuse) return r.fail(detail::unknown_field_text(key, names_));
            if (!r.parse_colon() || !r.parse_value(nullptr)) return false;
            continue;
        }
        if (seen[static_cast<std::size_t>(idx)]) {
            pending = JsonError{detail::duplicate_field_text(key), 0, 0};
            return false;
        }
        seen[static_cast<std::size_t>(idx)] = true;
        if (!r.parse_colon() || !fields_[static_cast<std::size_t>(idx)].from_stream(r, out)) return false;
    }
    if (r.failed()) return false;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen[i] && fields_[i].presence == Presence::Required) {
            pending = JsonError{detail::missing_field_text(fields_[i].name), 0, 0};
            return false;
        }
    }
    return true;
}

template <class T>
bool Fields<T>::array_from_stream(Reader& r, T& out, std::optional<JsonError>& pending) const {
    bool first = true;
    std::size_t found = 0;
    for (const auto& f : fields_) {
        if (!r.next_element(first)) {
            if (r.failed()) return false;
            break;
        }
        if (!f.from_stream(r, out)) return false;
        ++found;
    }
    if (found < least_) {
        pending = JsonError{detail::invalid_length_text(found, detail::with_elements(expecting_, fields_.size())), 0, 0};
        return false;
    }
    return true;
}

template <class T>
bool Fields<T>::from_value(const Value& v, T& out, JsonError& err) const {
    if (v.is_object()) {
        std::vector<bool> seen(fields_.size(), false);
        for (const auto& [key, value] : v.as_object()) {
            int idx = index_of(key);
            if (idx < 0) {
                if (unknown_ == Unknown::Refuse) return detail::value_error(err, detail::unknown_field_text(key, names_));
                continue;
            }
            if (seen[static_cast<std::size_t>(idx)]) return detail::value_error(err, detail::duplicate_field_text(key));
            seen[static_cast<std::size_t>(idx)] = true;
            if (!fields_[static_cast<std::size_t>(idx)].from_value(value, out, err)) return false;
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!seen[i] && fields_[i].presence == Presence::Required) {
                return detail::value_error(err, detail::missing_field_text(fields_[i].name));
            }
        }
        return true;
    }
    if (v.is_array() && array_form_) {
        const auto& items = v.as_array();
        std::size_t n = std::min(items.size(), fields_.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (!fields_[i].from_value(items[i], out, err)) return false;
        }
        if (n < least_) {
            return detail::value_error(err,
                                       detail::invalid_length_text(n, detail::with_elements(expecting_, fields_.size())));
        }
        if (items.size() > fields_.size()) {
            return detail::value_error(
                err, detail::invalid_length_text(items.size(), detail::elements_in_sequence(fields_.size())));
        }
        return true;
    }
    return detail::value_error(err, detail::invalid_type_text(v.unexpected(), expecting_));
}

// ---------------------------------------------------------------------------
// Entry points.

// Reads a whole text as a `T`; only white space may follow it.
template <class T>
[[nodiscard]] std::expected<T, JsonError> from_str(std::string_view text,
                                                   std::uint32_t depth_budget = kDefaultDepthBudget) {
    Reader r(text, depth_budget);
    T out{};
    if (!Decode<T>::from_stream(r, out) || !r.finish()) return std::unexpected(r.error());
    return out;
}

// Decodes a parsed value as a `T`.
template <class T>
[[nodiscard]] std::expected<T, JsonError> from_value(const Value& v) {
    T out{};
    JsonError err;
    if (!Decode<T>::from_value(v, out, err)) return std::unexpected(std::move(err));
    return out;
}

}  // namespace halvern::base::json
