#pragma once
// A record's fields as the queue carries them when the writer formats the
// line's body: each field's name and value copied as they are, one after
// another, so that the thread that logs copies its fields and formats
// nothing of them.
//
// One field: its kind (1 byte), its name's length (4 bytes) and name, then
// its value: a text's length (4 bytes) and bytes, 8 bytes of a number or a
// duration, 1 byte of a flag.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/log/record.hpp"

namespace halvern::app::log_file {

// The bytes `pack_fields` writes for these fields.
[[nodiscard]] std::size_t packed_fields_size(std::span<const log::Field> fields);
// Writes the fields at `at`, which has room for `packed_fields_size`.
void pack_fields(std::byte* at, std::span<const log::Field> fields);
// Appends " name=value" for each packed field to `out`, as
// `log::append_line_body` writes the fields of a record.
void append_packed_fields(std::string& out, std::span<const std::byte> packed);

}  // namespace halvern::app::log_file
