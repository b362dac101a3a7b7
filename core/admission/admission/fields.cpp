/*
 * Reads single JSON members strictly, answering false, null or none for an absent member or a
 * wrong type instead of failing.
 */
#include "core/admission/admission/fields.hpp"

#include <algorithm>

#include "core/admission/viewer_keys/proof/offer_proof.hpp"

namespace halvern::core::admission::fields {

using base::json::Value;

bool is_one(const Value* v) {
    return v != nullptr && ((v->is_u64() && v->as_u64() == 1) || (v->is_i64() && v->as_i64() == 1));
}

const std::string* text(const Value& object, std::string_view name) {
    const Value* v = viewer_keys::member(object, name);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// A signed 5 gives 5, while a signed -1 gives none rather than wrapping to a huge unsigned number.
std::optional<std::uint64_t> non_negative(const Value* v) {
    if (v != nullptr && v->is_u64()) return v->as_u64();
    if (v != nullptr && v->is_i64() && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
    return std::nullopt;
}

// Skips continuation bytes, whose top bits are 10: "é" is C3 A9, so C3 counts, A9 does not, and
// the length is 1.
std::size_t chars(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace halvern::core::admission::fields
