/*
 * Turns untrusted text, bytes and JSON values into checked forms, answering a malformed input with
 * an empty result, false or -1. The key readers hand the cryptographic and canonical-form checks
 * to the functions they call.
 */
#include "core/admission/viewer_keys/key/key_readers.hpp"

#include <algorithm>
#include <utility>

#include "base/base64.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::viewer_keys {

std::optional<std::array<std::uint8_t, kSpkiLength>> parse_spki(std::string_view text) {
    // 91 bytes are 728 bits, which at 6 bits a character need 122 characters. Checking the length
    // first spares decoding a text of any other size.
    if (text.size() != 122) return std::nullopt;
    auto bytes = base::base64url_decode(text);
    if (!bytes || bytes->size() != kSpkiLength) return std::nullopt;
    std::array<std::uint8_t, kSpkiLength> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::optional<ViewerKey> parse_offered_viewer_key(std::vector<std::uint8_t> spki) {
    auto key = parse_viewer_key(spki);
    std::vector<std::uint8_t>().swap(spki);
    if (!key) return std::nullopt;
    return std::move(*key);
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_key_id(std::string_view text) { return is_canonical_id(text).has_value(); }

std::uint32_t json_depth_fits(const base::json::Value& value, std::uint32_t budget) {
    if (!value.is_array() && !value.is_object()) return 0;
    std::vector<std::pair<const base::json::Value*, std::uint32_t>> todo;
    todo.emplace_back(&value, 1);
    std::uint32_t deepest = 0;
    while (!todo.empty()) {
        // The pair is copied out before the pop, since the pop and the later pushes would
        // invalidate a reference into the vector.
        auto [v, depth] = todo.back();
        todo.pop_back();
        // With a budget of 3, a container at depth 4 ends the walk with 4, so a caller tests for a
        // result above its budget.
        if (depth > budget) return budget + 1;
        deepest = std::max(deepest, depth);
        // Scalars are never queued, so they add no depth: [1, [2]] gives 2, from the outer array
        // at 1 and the inner at 2.
        auto visit = [&](const base::json::Value& child) {
            if (child.is_array() || child.is_object()) todo.emplace_back(&child, depth + 1);
        };
        if (v->is_array()) {
            for (const auto& e : v->as_array()) visit(e);
        } else {
            for (const auto& m : v->as_object()) visit(m.second);
        }
    }
    return deepest;
}

}  // namespace halvern::core::viewer_keys
