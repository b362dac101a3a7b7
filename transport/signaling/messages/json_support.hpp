#pragma once
// What the message readers and writers share beyond base/json: enumeration
// tables made from the wire texts, JSON documents kept in their object-model
// form, and records whose array form needs more leading elements than their
// required members.

#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/decode.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::transport::signaling::detail {

// The decoding table of an enumeration of `N` values.
template <class E, std::size_t N>
[[nodiscard]] base::json::EnumTable<E> enum_table() {
    auto texts = wire_texts<E>();
    assert(texts.size() == N);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return base::json::EnumTable<E>{{texts[I], static_cast<E>(I)}...};
    }(std::make_index_sequence<N>{});
}

// The value as a JSON object model holds it: every object's keys once (the
// last occurrence wins), in ascending byte order, at every depth.
[[nodiscard]] base::json::Value canonical_json(const base::json::Value& value);

// The first `n` characters (Unicode scalar values) of UTF-8 text.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t n);

// Decodes a record by its table and then, for the array form, asks for at
// least `least` elements: an optional member that has no default still takes
// its place in the array ("invalid length 1, expected struct BindingInfo with
// 6 elements").
template <class T>
bool decode_with_least(const base::json::Fields<T>& fields, std::size_t least, const base::json::Value& v, T& out,
                       base::json::JsonError& err) {
    if (!fields.from_value(v, out, err)) return false;
    if (v.is_array() && v.as_array().size() < least) {
        return base::json::detail::value_error(
            err, base::json::detail::invalid_length_text(
                     v.as_array().size(), base::json::detail::with_elements(fields.expecting(), fields.fields().size())));
    }
    return true;
}

// The stream side of a decoder that works on parsed values only.
template <class T, class F>
bool from_stream_by_value(base::json::Reader& r, T& out, F from_value) {
    base::json::Value v;
    if (!r.parse_value(&v)) return false;
    base::json::JsonError err;
    if (!from_value(v, out, err)) return r.fail(std::move(err.message));
    return true;
}

}  // namespace halvern::transport::signaling::detail
