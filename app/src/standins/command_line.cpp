#include "app/src/standins/command_line.hpp"

#include <fmt/format.h>

#include "base/overload.hpp"

namespace halvern::app::updater {

std::string wait_outcome_text(const WaitOutcome& outcome) {
    return std::visit(base::Overload{
                          [](const Exited& e) { return fmt::format("Exited {{ waited: {}ms }}", e.waited.count()); },
                          [](const NotRunning&) { return std::string("NotRunning"); },
                          [](const TimedOut&) { return std::string("TimedOut"); },
                          [](const Failed& f) { return fmt::format("Failed({})", f.text); },
                      },
                      outcome);
}

std::string_view launch_kind_text(LaunchKind kind) {
    switch (kind) {
        case LaunchKind::AfterUpdate: return "after-update";
        case LaunchKind::RolledBack: return "rolled-back";
        case LaunchKind::Normal: break;
    }
    return "normal";
}

LaunchOptions parse_command_line(const std::vector<std::string>& args) {
    LaunchOptions options;
    for (const auto& arg : args) {
        if (arg == "--hidden") {
            options.hidden = true;
        } else if (arg == "--autostart") {
            options.autostart = true;
        } else {
            options.ignored.push_back({arg, fmt::format("unexpected argument {}", arg)});
        }
    }
    return options;
}

}  // namespace halvern::app::updater
