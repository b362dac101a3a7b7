#include "app/src/owner/autostart/decision.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace halvern::app::autostart {

namespace {

std::string old_debug(const std::optional<std::string>& old) {
    return old ? "Some(" + base::quoted(*old) + ")" : std::string("None");
}

}  // namespace

Action decide_autostart(bool want, Approval approval, const EntryState& entry, std::string_view expected) {
    const auto* command = std::get_if<EntryCommand>(&entry);
    const bool absent = std::holds_alternative<EntryAbsent>(entry);
    std::optional<std::string> old = command ? std::optional(command->text) : std::nullopt;
    if (!want) {
        if (absent) return Keep{"autostart is off and there is no entry"};
        return Remove{old};
    }
    if (approval == Approval::disabled) {
        if (absent) return Write{std::nullopt, true, "no entry, and a stale «disabled» record under its name"};
        return AdoptDisabled{old};
    }
    if (absent) return Write{std::nullopt, false, "no entry"};
    if (!command) return Write{std::nullopt, false, "the entry is not readable"};
    if (same_command(command->text, expected)) return Keep{"the entry starts this exe"};
    return Write{old, false, "the entry starts another exe, or is not this build's form (quoted, --autostart)"};
}

std::string action_debug(const Action& action) {
    if (const auto* keep = std::get_if<Keep>(&action)) return fmt::format("Keep {{ why: {} }}", base::quoted(keep->why));
    if (const auto* write = std::get_if<Write>(&action)) {
        return fmt::format("Write {{ old: {}, clear_record: {} }}", old_debug(write->old), write->clear_record);
    }
    if (const auto* remove = std::get_if<Remove>(&action)) {
        return fmt::format("Remove {{ old: {} }}", old_debug(remove->old));
    }
    return fmt::format("AdoptDisabled {{ old: {} }}", old_debug(std::get<AdoptDisabled>(action).old));
}

}  // namespace halvern::app::autostart
