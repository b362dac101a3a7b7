#pragma once
// Number texts: reals in their shortest round-trip digits laid out as
// "1.0", "0.001", "123456.789", "1e21", "1.5e-7" (no "+" and no leading zero in
// the exponent; the fixed form from 1e-5 up to below 1e16).

#include <string>

namespace halvern::base::json {

// Appends the text of a finite real; a non-finite one is written "null", as
// JSON has no form for it.
void append_f64(std::string& out, double value);
[[nodiscard]] std::string format_f64(double value);

}  // namespace halvern::base::json
