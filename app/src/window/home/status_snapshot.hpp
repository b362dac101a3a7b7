#pragma once
// What the main view's status is made of, read once per call: the agent's
// status in one hold of its lock (so the pairing code, the deep link and its
// QR code are of one moment), the settings in one hold of theirs, and the
// other states the view reads, each copied under its own lock. The view
// (home_view.hpp) and the answer (status_writer.hpp) are made from this
// copy alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/helper/fakerinput_setup/state/driver_state.hpp"
#include "app/src/owner/tray_status/link.hpp"
#include "app/src/window/home/agent_reads.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/settings.hpp"
#include "core/state/records/journal/journal.hpp"

namespace halvern::app::pair_prompt {
struct PairPrompt;
}
namespace halvern::app::game_only {
class DriverCells;
}

namespace halvern::app::home {

// The input driver as its set-up last read it.
struct DriverReading {
    bool check_failed = false;                           // the last status read failed
    std::optional<fakerinput_setup::DriverState> state;  // none: not read yet
};

struct HomeSnapshot {
    bool english = false;  // the language the page asked for, or the UI's

    // The agent's status.
    bool connected = false;
    bool paused = false;
    bool input_not_reaching = false;
    std::optional<core::agent::Refusal> refusal;
    std::optional<std::string> code;
    core::pairing::PanelState panel = core::pairing::PanelState::Closed;
    std::optional<std::uint64_t> code_expires;
    std::optional<PendingPairRecord> pending;
    AgentBindings bindings;
    core::owner_request::OwnerRequestState owner;
    std::vector<core::agent::LiveSessionRow> sessions;

    // The pairing prompt holds the pending request at its role question.
    bool pending_at_role_question = false;
    // The link's outage record as the state watcher last recorded it.
    tray_status::LinkState link;
    // The access cache's list read at start, and whether this launch made
    // the device.
    std::optional<access_cache::CachedList> cached;
    bool new_device = false;
    core::config::Config settings;
    DriverReading driver;
    // The game helper asks for its update (it is on, its record matches,
    // and it is outdated).
    bool helper_update = false;
    // The journal row's entry: the latest live entry, else the latest closed.
    std::optional<core::journal::Entry> journal_last;
    bool journal_live = false;
    std::uint64_t trusted_rev = 0;
};

// Where the snapshot is read from. `driver` and `helper_update` are what
// the driver set-up and the game helper say; none, when either is not
// there, reads as never read and no update.
struct HomeSources {
    core::agent::AgentControl& control;
    tray_status::SharedLink& link;
    pair_prompt::PairPrompt& prompt;
    core::journal::Journal& journal;
    const access_cache::AccessCache& cache;
    const game_only::DriverCells* driver = nullptr;
    bool helper_update = false;
    std::uint64_t trusted_rev = 0;
};

[[nodiscard]] HomeSnapshot read_home_snapshot(const HomeSources& sources, bool english);

}  // namespace halvern::app::home
