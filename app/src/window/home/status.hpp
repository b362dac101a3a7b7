#pragma once
// The main view's status, `get_status`: one fresh look at the link, the
// pairing, who has access, the sessions, the settings and the journal,
// answered as `HomeStatus`, with the view's decisions logged only when they
// change (the page asks every second). It reads a snapshot
// (status_snapshot.hpp), decides the view from it (home_view.hpp) and writes
// the answer (status_writer.hpp); it changes nothing of what it reads: the
// state watcher keeps the owner requests' upkeep, the pairing shield and the
// link's record every half second.

#include <mutex>
#include <optional>
#include <string>

#include "app/src/ground/commands/dispatcher.hpp"

namespace halvern::app::home {

// The decisions last logged (managed state `homeLog`).
struct HomeLog {
    std::mutex mutex;
    bool logged = false;
    std::string driver;
    std::string game;
    bool helper_update = false;
    bool autostart_due = false;
    std::string zone;
    std::string steps;
    std::optional<std::string> journal_entry;
    bool journal_live = false;
};

void register_home_commands(commands::Dispatcher& dispatcher);

}  // namespace halvern::app::home
