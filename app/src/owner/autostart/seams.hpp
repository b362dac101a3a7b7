#pragma once
// What the autostart entry's steps reach; empty members are the machine's.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "platform/registry.hpp"

namespace halvern::app::autostart {

struct AutostartSeams {
    platform::registry::Hive* hive = nullptr;  // the user's
    // The running executable's path as the system reports it.
    std::function<base::Result<std::filesystem::path>()> exe_path;
    // The command that starts a program's path with `--autostart`, in the
    // entry's own form.
    std::function<std::string(std::string_view)> command_form;
    const base::Clock* clock = nullptr;  // the wall clock of agent events
    core::agent_events::QueueSlot* events = nullptr;
};

// The seams with every empty member filled in; `hive` is kept alive by `own`.
struct ResolvedSeams {
    platform::registry::Hive& hive;
    std::function<base::Result<std::filesystem::path>()> exe_path;
    std::function<std::string(std::string_view)> command_form;
    const base::Clock& clock;
    core::agent_events::QueueSlot& events;
};
[[nodiscard]] ResolvedSeams resolve(const AutostartSeams& seams, std::unique_ptr<platform::registry::Hive>& own);

}  // namespace halvern::app::autostart
