#include "core/state/records/exit_kind.hpp"

namespace halvern::core::run_state {

const base::json::EnumTable<ExitKind>& json_enum(const ExitKind*) {
    // Never destroyed: detached threads read it while the process exits.

    static const auto* table = new base::json::EnumTable<ExitKind>{
        {"app_exit", ExitKind::AppExit}, {"update_exit", ExitKind::UpdateExit}, {"panic", ExitKind::Panic},
        {"crash", ExitKind::Crash},      {"os_shutdown", ExitKind::OsShutdown}, {"unknown", ExitKind::Unknown},
    };
    return *table;
}

std::string_view exit_kind_text(ExitKind kind) { return json_enum(static_cast<const ExitKind*>(nullptr)).name_of(kind); }

std::optional<ExitKind> parse_exit_kind(std::string_view text) {
    return json_enum(static_cast<const ExitKind*>(nullptr)).find(text);
}

}  // namespace halvern::core::run_state
