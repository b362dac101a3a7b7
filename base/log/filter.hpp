#pragma once
// Per-target level filter: a default level and directives for the targets
// that begin with a prefix, written "warn,halvern=info,pelago::sctp=trace".
// A directive's target is a plain prefix, so "halvern" covers
// "halvern_core::config" and "halvern_hw" alike.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log/level.hpp"

namespace halvern::log {

class Filter {
public:
    explicit Filter(Level default_level = Level::Info) : default_(default_level) {}

    // Reads the "target=level,…" form; a bare level sets the default. Without
    // one, targets no directive covers are off ("halvern=debug" shows the
    // program's lines and nothing of the libraries).
    [[nodiscard]] static base::Result<Filter> parse(std::string_view text);

    // Sets the level of every target that begins with `target`.
    Filter& set(std::string target, Level level);
    Filter& set_default(Level level);

    // The level that applies to `target`: the directive of the longest
    // prefix of it, else the default.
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
