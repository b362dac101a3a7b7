/*
 * Copies a record's fields into a flat run of bytes and later turns those bytes into line text.
 * packed_fields_size gives the room, pack_fields fills it, and append_packed_fields reads it back
 * in the same order, so all three must agree on the width of each kind. Numbers keep the machine's
 * own byte order, which suits bytes passed within a process.
 */
#include "app/src/logs/log_file/packed_fields.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/log/line_format.hpp"

namespace halvern::app::log_file {

namespace {

// The kinds in the order of `log::FieldValue`'s alternatives.
enum class ValueKind : std::uint8_t { Text, Signed, Unsigned, Flag, Real, Millis };
// This catches an added or removed alternative but not a reordering, which has to be matched in
// ValueKind by hand.
static_assert(std::variant_size_v<log::FieldValue> == 6);

constexpr std::size_t kFieldHead = 1 + 4;

// These widths must match what pack_fields writes, or it runs past its room. A field named "id"
// with a signed number takes 5 + 2 + 8 = 15 bytes.
std::size_t value_size(const log::FieldValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return 4 + s->size();
    if (std::holds_alternative<bool>(v)) return 1;
    return 8;
}

std::byte* put(std::byte* at, const void* from, std::size_t n) {
    if (n > 0) std::memcpy(at, from, n);
    return at + n;
}

std::byte* put_u32(std::byte* at, std::size_t n) {
    const auto v = static_cast<std::uint32_t>(n);
    return put(at, &v, sizeof v);
}

template <class T>
T get(const std::byte*& at) {
    T v;
    // Fields follow each other without padding, so a value may sit at an unaligned address; memcpy
    // can read it there.
    std::memcpy(&v, at, sizeof v);
    at += sizeof v;
    return v;
}

std::string_view get_text(const std::byte*& at) {
    const auto n = get<std::uint32_t>(at);
    // The view points into the packed bytes and lasts only as long as they do.
    std::string_view text(reinterpret_cast<const char*>(at), n);
    at += n;
    return text;
}

}  // namespace

std::size_t packed_fields_size(std::span<const log::Field> fields) {
    std::size_t n = 0;
    for (const auto& f : fields) n += kFieldHead + f.name.size() + value_size(f.value);
    return n;
}

void pack_fields(std::byte* at, std::span<const log::Field> fields) {
    for (const auto& f : fields) {
        const auto kind = static_cast<std::uint8_t>(f.value.index());
        at = put(at, &kind, 1);
        at = put_u32(at, f.name.size());
        at = put(at, f.name.data(), f.name.size());
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>) {
                    at = put_u32(at, v.size());
                    at = put(at, v.data(), v.size());
                } else if constexpr (std::is_same_v<V, bool>) {
                    const std::uint8_t b = v ? 1 : 0;
                    at = put(at, &b, 1);
                } else if constexpr (std::is_same_v<V, std::chrono::milliseconds>) {
                    const std::int64_t count = v.count();
                    at = put(at, &count, 8);
                } else {
                    at = put(at, &v, 8);
                }
            },
            f.value);
    }
}

void append_packed_fields(std::string& out, std::span<const std::byte> packed) {
    const std::byte* at = packed.data();
    const std::byte* const end = at + packed.size();
    // The end is checked only between fields, so the bytes must be whole fields as pack_fields
    // wrote them.
    while (at < end) {
        const auto kind = static_cast<ValueKind>(get<std::uint8_t>(at));
        // The name is read in its own statement because C++ does not fix the order in which call
        // arguments are evaluated, and each read moves `at`.
        const std::string_view name = get_text(at);
        switch (kind) {
            case ValueKind::Text: log::append_line_text_field(out, name, get_text(at)); break;
            case ValueKind::Signed: log::append_line_field(out, name, log::FieldValue(get<std::int64_t>(at))); break;
            case ValueKind::Unsigned: log::append_line_field(out, name, log::FieldValue(get<std::uint64_t>(at))); break;
            case ValueKind::Flag: log::append_line_field(out, name, log::FieldValue(get<std::uint8_t>(at) != 0)); break;
            case ValueKind::Real: log::append_line_field(out, name, log::FieldValue(get<double>(at))); break;
            case ValueKind::Millis:
                log::append_line_field(out, name, log::FieldValue(std::chrono::milliseconds(get<std::int64_t>(at))));
                break;
        }
    }
}

}  // namespace halvern::app::log_file
