#pragma once
// One reading of the agent's Allow signal, the event it sets while a
// game-only session is live. The helper acts on the game only while the last
// reading was `set`.

#include <string>
#include <string_view>
#include <variant>

namespace halvern::game_helper {

struct AllowSet {
    bool operator==(const AllowSet&) const = default;
};
struct AllowNotSet {
    bool operator==(const AllowNotSet&) const = default;
};
struct AllowAbsent {
    bool operator==(const AllowAbsent&) const = default;
};
struct AllowUnreadable {
    std::string text;
    bool operator==(const AllowUnreadable&) const = default;
};

// Two readings are equal when they are the same kind and, for an unreadable
// one, their texts are equal byte for byte.
using AllowReading = std::variant<AllowSet, AllowNotSet, AllowAbsent, AllowUnreadable>;

[[nodiscard]] inline bool is_set(const AllowReading& reading) { return std::holds_alternative<AllowSet>(reading); }

// "set (a session is live)", "not set (...)", "absent (...)", "unreadable ({})".
[[nodiscard]] std::string describe_allow_reading(const AllowReading& reading);

}  // namespace halvern::game_helper
