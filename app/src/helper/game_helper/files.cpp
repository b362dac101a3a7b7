#include "app/src/helper/game_helper/files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/src/helper/game_helper/setup/install_files.hpp"
#include "base/log/log.hpp"
#include "platform/durable.hpp"

namespace halvern::app::game_helper {

namespace {

std::string failed_launch_text(const std::optional<rec::StateFile>& state) {
    if (!state) return "- (no fresh state.json)";
    if (!state->failed_launch_since_ms) return "not set";
    return fmt::format("set since {} ms", *state->failed_launch_since_ms);
}

bool reported_change(const std::optional<rec::StateFile>& was, const std::optional<rec::StateFile>& now) {
    if (was.has_value() != now.has_value()) return true;
    if (!was) return false;
    return was->state != now->state || was->launch_pending != now->launch_pending ||
           was->failed_launch_since_ms != now->failed_launch_since_ms;
}

}  // namespace

bool is_fresh(const rec::StateFile& state, std::uint64_t now_unix_ms) {
    std::uint64_t age = state.updated_ms >= now_unix_ms ? 0 : now_unix_ms - state.updated_ms;
    return age <= kFreshStateMs;
}

InstallSnapshot read_record_json(GameHelperHandle& handle) {
    InstallSnapshot snapshot;
    snapshot.task = handle.install.copy().task;
    const auto* folder = install_folder(handle);
    if (!folder) return snapshot;
    // The install is read through its record: what a write of its program
    // that a crash cut short left goes too.
    platform::clear_on_first_read(platform::real_files(), *folder / kHelperFile,
                                  platform::RecordOwner{"halvern::platform::files", "helper program"});
    auto record = rec::read_record(*folder);
    if (!record) {
        snapshot.record_error = std::move(record.error());
    } else {
        snapshot.record = std::move(*record);
    }
    return snapshot;
}

void read_helper_state(GameHelperHandle& handle) {
    const auto* folder = install_folder(handle);
    if (!folder) return;
    const std::filesystem::path places[] = {*folder / "state.json", *folder / "user" / "state.json"};
    std::vector<std::string> notes;
    std::optional<rec::StateFile> chosen;
    std::optional<std::uint64_t> newest;
    for (const auto& place : places) {
        auto state = rec::read_state_file(place);
        if (!state) {
            notes.push_back(fmt::format("{}: {}", place.string(), state.error()));
            continue;
        }
        if (!*state) continue;
        // Later places win on equal times: the folder `user` comes last.
        if (!chosen || (*state)->updated_ms >= chosen->updated_ms) chosen = **state;
        newest = std::max(newest.value_or(0), (*state)->updated_ms);
    }
    std::optional<std::string> error;
    if (!notes.empty()) error = fmt::format("{}", fmt::join(notes, "; "));
    {
        std::lock_guard lock(handle.state_error.mutex);
        if (error && error != handle.state_error.value) {
            HLOG_DEBUG(kTarget, fmt::format("game helper: its state.json not read: {}", *error));
        }
        handle.state_error.value = std::move(error);
    }
    handle.newest_state_ms.set(newest);
    if (chosen && !is_fresh(*chosen, base::unix_ms_now(clock_of(handle)))) chosen.reset();

    std::lock_guard lock(handle.helper_state.mutex);
    auto& was = handle.helper_state.value;
    if (reported_change(was, chosen)) {
        HLOG_DEBUG(kTarget, "game helper: its state",
                   {"from", was ? std::string(rec::helper_state_text(was->state)) : std::string("-")},
                   {"to", chosen ? std::string(rec::helper_state_text(chosen->state)) : std::string("- (no fresh state.json)")},
                   {"launch_pending", chosen && chosen->launch_pending},
                   {"was_launch_pending", was && was->launch_pending},
                   {"failed_launch", failed_launch_text(chosen)},
                   {"was_failed_launch", failed_launch_text(was)},
                   {"shows_failed_launch",
                    chosen && (chosen->failed_launch_since_ms || chosen->state == rec::HelperState::GaveUp)},
                   {"reason", chosen ? chosen->reason : std::string()});
    }
    was = std::move(chosen);
}

}  // namespace halvern::app::game_helper
