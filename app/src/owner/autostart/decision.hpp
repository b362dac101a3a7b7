#pragma once
// What the start-up check does with the entry, from the setting, Task
// Manager's record and the entry as read.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/owner/autostart/entry.hpp"

namespace halvern::app::autostart {

struct Keep {
    std::string_view why;
};
struct Write {
    std::optional<std::string> old;
    bool clear_record = false;
    std::string_view why;
};
struct Remove {
    std::optional<std::string> old;
};
// The owner switched the entry off in Task Manager: the setting follows.
struct AdoptDisabled {
    std::optional<std::string> old;
};
using Action = std::variant<Keep, Write, Remove, AdoptDisabled>;

[[nodiscard]] Action decide_autostart(bool want, Approval approval, const EntryState& entry,
                                      std::string_view expected);

// `Keep { why: "…" }`, `Write { old: None, clear_record: true }`,
// `Remove { old: Some("…") }`, `AdoptDisabled { old: … }`.
[[nodiscard]] std::string action_debug(const Action& action);

}  // namespace halvern::app::autostart
