#pragma once
// The X server's own view of its keyboard, for tests, without X headers.

#include <string>

namespace halvern::core::session::testing {

// Whether the key of the Latin letter `letter` is down on `display`
// (XQueryKeymap).
[[nodiscard]] bool x11_letter_key_down(const std::string& display, char letter);

}  // namespace halvern::core::session::testing
