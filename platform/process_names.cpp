// A process list cut down to the names a caller looks for.
#include <algorithm>

#include "platform/process.hpp"

namespace halvern::platform {

namespace {

bool same_ascii_case_aside(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

std::expected<std::vector<ProcessEntry>, std::string> ProcessTable::list_named(std::span<const std::string> names) {
    auto all = list();
    if (!all) return all;
    std::vector<ProcessEntry> out;
    for (auto& entry : *all) {
        auto it = std::ranges::find_if(names, [&](const std::string& n) { return same_ascii_case_aside(entry.name, n); });
        if (it == names.end()) continue;
        entry.name = *it;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace halvern::platform
