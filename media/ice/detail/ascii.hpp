#pragma once
#include <string_view>

namespace pelago::ice::detail {

// `a` equals `lower` (already lowercase) without regard to ASCII case.
[[nodiscard]] inline bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != lower[i]) return false;
    }
    return true;
}

}  // namespace pelago::ice::detail
