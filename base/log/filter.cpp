#include "base/log/filter.hpp"

#include "base/ascii.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace halvern::log {

base::Result<Filter> Filter::parse(std::string_view text) {
    Filter filter(Level::Off);
    while (true) {
        auto comma = text.find(',');
        std::string_view part = base::trim_ascii_blank(text.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level_word(part);
                if (!level) return base::fail(fmt::format("unknown log level `{}` in filter", part));
                filter.default_ = *level;
            } else {
                std::string_view target = base::trim_ascii_blank(part.substr(0, eq));
                auto level = parse_level_word(part.substr(eq + 1));
                if (target.empty()) return base::fail(fmt::format("missing target in filter directive `{}`", part));
                if (!level) {
                    return base::fail(fmt::format("unknown log level `{}` in filter", base::trim_ascii_blank(part.substr(eq + 1))));
                }
                filter.set(std::string(target), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return filter;
}

Filter& Filter::set(std::string target, Level level) {
    for (auto& d : directives_) {
        if (d.target == target) {
            d.level = level;
            return *this;
        }
    }
    directives_.push_back({std::move(target), level});
    // Longest target first, so the first match is the most specific one.
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return *this;
}

Filter& Filter::set_default(Level level) {
    default_ = level;
    return *this;
}

Level Filter::level_for(std::string_view target) const {
    for (const auto& d : directives_) {
        if (target.starts_with(d.target)) return d.level;
    }
    return default_;
}

Level Filter::max_level() const {
    Level max = default_;
    for (const auto& d : directives_) max = std::max(max, d.level);
    return max;
}

}  // namespace halvern::log
