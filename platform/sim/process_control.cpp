#include <fmt/format.h>

#include "platform/process.hpp"

namespace halvern::platform {

void SimProcessControl::script(std::uint32_t id, ScriptedProcess process) {
    std::optional<base::Instant> exits_at;
    if (process.exits_after) exits_at = clock_.now() + *process.exits_after;
    processes_[id] = Scripted{std::move(process), exits_at};
}

const SimProcessControl::Scripted& SimProcessControl::of(const WatchedProcess& process) const {
    return processes_.at(process.pid());
}

std::expected<std::optional<WatchedProcess>, std::string> SimProcessControl::open(std::uint32_t id) {
    auto it = processes_.find(id);
    if (it == processes_.end()) return std::optional<WatchedProcess>{};
    if (it->second.script.open_error) return std::unexpected(fmt::format("open process {}: {}", id, *it->second.script.open_error));
    return std::optional<WatchedProcess>{WatchedProcess(-1, id)};
}

std::expected<WaitResult, std::string> SimProcessControl::wait(const WatchedProcess& process,
                                                               std::chrono::milliseconds limit) {
    const Scripted& p = of(process);
    if (p.script.wait_error) return std::unexpected(fmt::format("wait for process {}: {}", process.pid(), *p.script.wait_error));
    const base::Instant now = clock_.now();
    if (p.exits_at && *p.exits_at - now <= limit) {
        if (*p.exits_at > now) clock_.advance(*p.exits_at - now);
        return WaitResult::Exited;
    }
    clock_.advance(limit);
    return WaitResult::StillRuns;
}

std::expected<void, std::string> SimProcessControl::kill(const WatchedProcess& process) {
    ++kills;
    Scripted& p = processes_.at(process.pid());
    if (p.script.kill_refused) return std::unexpected(*p.script.kill_refused);
    if (!p.script.outlives_its_end) p.exits_at = clock_.now();
    return {};
}

std::expected<std::uint64_t, std::string> SimProcessControl::creation_time(const WatchedProcess& process) {
    return of(process).script.created;
}

std::expected<std::string, std::string> SimProcessControl::image_path(const WatchedProcess& process) {
    return of(process).script.image;
}

bool SimProcessControl::runs_own_image(const WatchedProcess& process) { return of(process).script.runs_own_image; }

}  // namespace halvern::platform
