#include "base/json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace halvern::base::json {

void append_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) out += '-';
    value = std::fabs(value);
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    // Shortest digits in scientific form: "d[.ddd]e[+-]x".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = sci.find('e');
    std::string digits;
    digits += sci[0];
    if (e > 1) digits.append(sci.substr(2, e - 2));
    int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // value = 0.digits × 10^kk
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;
    const int k = kk - length;  // value = digits × 10^k
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk), std::string::npos);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

std::string format_f64(double value) {
    std::string out;
    append_f64(out, value);
    return out;
}

}  // namespace halvern::base::json
