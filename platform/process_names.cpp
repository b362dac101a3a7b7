// A process list cut down to the names a caller looks for.
#include <algorithm>

#include "base/ascii.hpp"

#include "platform/process.hpp"

namespace halvern::platform {

namespace {

}  // namespace

std::expected<std::vector<ProcessEntry>, std::string> ProcessTable::list_named(std::span<const std::string> names) {
    auto all = list();
    if (!all) return all;
    std::vector<ProcessEntry> out;
    for (auto& entry : *all) {
        auto it = std::ranges::find_if(names, [&](const std::string& n) { return base::iequals_ascii(entry.name, n); });
        if (it == names.end()) continue;
        entry.name = *it;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace halvern::platform
