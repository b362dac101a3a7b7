#pragma once
// Windows command lines as the system's own parser splits them. The elevation
// and the installer stand-ins both start programs from a Windows command
// line, so both split it here, by one rule.

#include <string>
#include <string_view>
#include <vector>

namespace halvern::platform {

// The arguments part: white space parts arguments outside double quotes;
// 2n backslashes before a quote give n and the quote toggles quoting; 2n+1
// give n and a literal quote; other backslashes are themselves; "" inside
// quotes gives one quote.
[[nodiscard]] std::vector<std::string> split_windows_arguments(std::string_view line);

// A whole command line, the program's name first: the name runs to the
// next quote when it starts with one, else to white space, with no escapes
// (as CommandLineToArgvW reads it); the rest splits as above.
[[nodiscard]] std::vector<std::string> split_windows_command_line(std::string_view line);

}  // namespace halvern::platform
