#pragma once
// Per-target level filter: a default level and directives for targets and
// their sub-targets, written "info,pelago=warn,halvern_core::journal=debug".

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log/level.hpp"

namespace halvern::log {

class Filter {
public:
    explicit Filter(Level default_level = Level::Info) : default_(default_level) {}

    // Reads the "target=level,…" form; a bare level sets the default.
    [[nodiscard]] static base::Result<Filter> parse(std::string_view text);

    // Sets the level of `target` and of every target below it ("a::b" is
    // below "a").
    Filter& set(std::string target, Level level);
    Filter& set_default(Level level);

    // The level that applies to `target`: the directive of the longest
    // matching target, else the default.
    [[nodiscard]] Level level_for(std::string_view target) const;
    // The most detailed level any target can reach.
    [[nodiscard]] Level max_level() const;
    [[nodiscard]] Level default_level() const { return default_; }

private:
    struct Directive {
        std::string target;
        Level level;
    };
    Level default_;
    std::vector<Directive> directives_;
};

}  // namespace halvern::log
