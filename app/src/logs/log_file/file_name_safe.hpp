#pragma once
// The short tag of an outside id (a session id) in a file name: only "-",
// ASCII digits and letters reach the name.

#include <string>
#include <string_view>

namespace halvern::app::log_file {

// The id's "-", ASCII digits and ASCII letters in order, at most eight of
// them; "session" when it has none.
[[nodiscard]] std::string file_name_safe(std::string_view text);

}  // namespace halvern::app::log_file
