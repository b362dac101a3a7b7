#pragma once
// The game helper integration's shared state: made once by the set-up hook,
// kept as managed state (command key `helper`) and shared by the window's
// commands, their blocking jobs and the watch's thread. Every field that
// changes has its own lock, held only for the step that needs it; none is
// held across a file read or a task call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/src/helper/game_helper/normal_forms.hpp"
#include "app/src/helper/game_helper/system/helper_system.hpp"
#include "base/runtime/watch.hpp"
#include "base/time.hpp"
#include "game-helper/record/record.hpp"

namespace halvern::core::agent {
struct AgentControl;
struct SharedSettings;
class SessionDriver;
}  // namespace halvern::core::agent
namespace halvern::platform {
class ProcessTable;
class NamedEvent;
}  // namespace halvern::platform

namespace halvern::app::game_helper {

namespace rec = ::halvern::game_helper;

inline constexpr const char* kTarget = "halvern_app_lib::game_helper";
// The target of the helper's own lines repeated in our log.
inline constexpr const char* kHelperTarget = "halvern_app_lib::game_helper::helper";

// A value behind its own lock.
template <class T>
struct Guarded {
    mutable std::mutex mutex;
    T value{};

    [[nodiscard]] T copy() const {
        std::lock_guard lock(mutex);
        return value;
    }
    void set(T v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
    }
};

// What was last read of the installation; every reader works on a copy.
// At most one of `record` and `record_error` is set.
struct InstallSnapshot {
    std::optional<rec::Record> record;
    std::optional<std::string> record_error;
    TaskState task = TaskState::NotRead;
};

// The watch's restarts of the task while the helper's state is stale.
struct RestartState {
    std::optional<std::string> last_reason;  // "absent", "running", "unread: …"
    base::Instant last_look{};
    std::uint32_t restarts = 0;
};

// The live sessions as the game access table holds them.
struct LiveSession {
    std::string id;
    bool applies = false;
    bool connected = false;

    bool operator==(const LiveSession&) const = default;
};
using LiveSessions = std::function<std::vector<LiveSession>()>;

// The live sessions as the signal counts them: `connected` (list A) and
// `connecting` (list B) hold the sorted ids of game-only sessions.
struct SessionCount {
    std::vector<std::string> connected;
    std::vector<std::string> connecting;
    std::size_t live = 0;
    std::size_t live_connected = 0;
};

// The last list of live sessions as the table handed it out, with its count.
struct CountedSessions {
    std::vector<LiveSession> handed_out;
    std::shared_ptr<const SessionCount> count = std::make_shared<const SessionCount>();
};

// The Allow signal, as the refresh last applied it.
struct SignalState {
    std::shared_ptr<platform::NamedEvent> event;  // none when it was not made in this run
    bool on = false;
    std::optional<base::Instant> off_since;
    std::string why;
    // The count it was applied for: `connected` holds the connected game-only
    // sessions' sorted ids. None before the first refresh.
    std::shared_ptr<const SessionCount> seen;
};

// One helper log whose new lines are repeated in ours.
struct MirroredLog {
    std::optional<std::uint64_t> position;  // none: not looked at yet
    std::filesystem::path path;
    std::filesystem::path rotated_path;
    std::string since;  // first read only: lines stamped before it are left
    std::optional<std::string> last_error;
};

struct GameHelperHandle {
    std::shared_ptr<core::agent::AgentControl> control;
    // The same shared settings as `control`'s.
    std::shared_ptr<core::agent::SharedSettings> config;
    // The live sessions' re-evaluation after a game-only change; none: no
    // sessions run in this process.
    core::agent::SessionDriver* session_driver = nullptr;
    bool sid_unknown = false;
    std::string user_sid;                                          // the SID, or why it is not known
    std::variant<std::filesystem::path, std::string> install_dir;  // the folder, or why it is not known
    std::shared_ptr<HelperSystem> system;
    Guarded<InstallSnapshot> install;
    Guarded<std::optional<rec::StateFile>> helper_state;  // the last fresh state
    Guarded<std::optional<std::uint64_t>> newest_state_ms;
    Guarded<std::optional<std::string>> state_error;
    Guarded<RestartState> restart;  // the watch's alone
    Guarded<SignalState> signal;
    // Asked for while the helper is on, its record matches and it is outdated.
    std::atomic<bool> update_asked{false};
    Guarded<std::optional<std::string>> outdated_memory;
    Guarded<std::optional<std::string>> offered_memory;
    // The game access table's live sessions; none read while it is empty.
    LiveSessions live_sessions;
    // The refresh's: the table hands out the same list, in the same order,
    // refresh after refresh, so it is counted and sorted once; the same for
    // the paths it judges.
    Guarded<CountedSessions> counted_sessions;
    Guarded<NormalForms> normal_forms;
    // The heartbeats' flag: a launch of the helper's own waits for the
    // game's window. Shared with the session driver.
    std::shared_ptr<base::rt::Watch<bool>> launching = std::make_shared<base::rt::Watch<bool>>(false);
    Guarded<std::vector<MirroredLog>> mirrored_logs;
    // Held while one of the owner's changes to the helper runs; the watch
    // only tries it.
    std::mutex installation_change_lock;

    std::shared_ptr<const base::Clock> clock;
    std::shared_ptr<platform::ProcessTable> processes;
    base::Instant made_at{};
};

// The install folder, when it is known.
[[nodiscard]] inline const std::filesystem::path* install_folder(const GameHelperHandle& handle) {
    return std::get_if<std::filesystem::path>(&handle.install_dir);
}

// The handle's clock, the system's when none was given.
[[nodiscard]] const base::Clock& clock_of(const GameHelperHandle& handle);

}  // namespace halvern::app::game_helper
