#pragma once
// Text checks of the data-channel message contract, shared by the messages
// and by the records that carry the same values (the build's version in the
// hello, ids in agent events).

#include <string_view>

namespace halvern::protocol {

// MAJOR.MINOR.PATCH, each part 1 to 5 ASCII digits, optionally followed by
// "-" and a suffix of 1 to 24 letters, digits, "." or "-"; at most 32 bytes.
[[nodiscard]] bool is_version_text(std::string_view text);

// A UUID in the 8-4-4-4-12 form (hex digits of either case) whose version is
// 1 to 8 and whose variant is 8, 9, a or b; the nil and the all-f UUIDs too.
[[nodiscard]] bool is_device_id(std::string_view text);

}  // namespace halvern::protocol
