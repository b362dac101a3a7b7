#include "input/keys/key_tally.hpp"

#include "base/saturating.hpp"

namespace halvern::input {

void KeyTally::tally(std::string_view name) {
    for (auto& [n, count] : names) {
        if (n == name) {
            ++count;
            return;
        }
    }
    if (names.size() >= kNames) {
        left_out = base::saturating_inc(left_out);
        return;
    }
    names.emplace_back(std::string(name), 1);
}

std::string KeyTally::text() const {
    if (empty()) return "-";
    std::string out;
    for (const auto& [name, count] : names) {
        if (!out.empty()) out += ' ';
        out += name;
        if (count > 1) {
            out += "×";
            out += std::to_string(count);
        }
    }
    if (left_out > 0) {
        if (!out.empty()) out += ' ';
        out += '+';
        out += std::to_string(left_out);
        out += " more";
    }
    return out;
}

}  // namespace halvern::input
