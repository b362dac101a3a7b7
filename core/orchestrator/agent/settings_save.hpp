#pragma once
// The owner's settings that live in config.json and also change what the
// running agent does: game-only, «Только для гостей», and the pause. Each
// writes through the shared settings record with the settings lock held
// across the file write (which may retry for about a second), so callers
// on the async runtime run these on its blocking pool. A failed write never
// undoes the change: it holds for this run, and the log says what the next
// start will see.

#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/agent/neighbours.hpp"
#include "core/state/config/disk.hpp"
#include "core/state/records/agent_events/queue.hpp"

namespace halvern::core::agent {

struct Agent;
struct SharedSettings;
struct SharedStatus;

// The write's error, or none.
std::optional<std::string> set_game_only_policy(SharedSettings& settings, SharedGameAccess& game_access,
                                                SessionDriver* driver, bool enabled, const Disk& disk,
                                                agent_events::QueueSlot& events = agent_events::installed_queue());
std::optional<std::string> apply_game_only_for_guests(SharedSettings& settings, SharedGameAccess& game_access,
                                                      SessionDriver* driver, bool enabled, const Disk& disk,
                                                      agent_events::QueueSlot& events = agent_events::installed_queue());

// Saves the status's paused flag as it is when the save runs. Lock order:
// `pause_write` for the whole save, the status briefly, then the settings
// across the write.
void save_pause_to_config(SharedSettings& settings, SharedStatus& status, std::mutex& pause_write,
                          std::string_view why, const Disk& disk);

// Hands the save to the blocking pool (in place without one). Saves asked
// quickly one after the other run in turn; the last writes the latest flag.
void save_pause_in_background(Agent& agent, std::string_view why);

enum class PauseKept { NotPaused, Written, NotWritten };

// When access is paused, writes the pause into config.json so that the next
// start is paused too (the orchestrator that would have kept it is gone).
// Takes the status lock, then the settings lock across the save.
PauseKept keep_pause_for_next_start(SharedSettings& settings, SharedStatus& status, std::string_view why,
                                    const Disk& disk = Disk::system());

}  // namespace halvern::core::agent
