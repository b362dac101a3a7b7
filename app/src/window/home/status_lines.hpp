#pragma once
// The main view's decisions in the log, each only when it changes (the page
// asks every second): the access list's source, then the driver row, the
// game-only row, the game helper's update line, the autostart question, the
// zone, the pairing steps and the journal row.

#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/window/home/home_view.hpp"
#include "app/src/window/home/status.hpp"

namespace halvern::app::home {

// Takes the access cache's lock, then the log's, one after the other.
void log_home_decisions(HomeLog& log, access_cache::AccessCache& cache, const HomeSnapshot& snapshot,
                        const HomeView& view);

}  // namespace halvern::app::home
