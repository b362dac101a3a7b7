#pragma once
// What the updater's set-up is given by start-up: the runtime, the shared
// server entry and, in a development run, the test key, routes and the
// recording exe swap in place of the real one.

#include <memory>

#include "app/src/ground/dev_settings/dev_settings.hpp"
#include "app/src/updater/start/start_updater.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::app::startup {

[[nodiscard]] updater::UpdaterStart updater_start(const dev_settings::DevSettings& dev, base::rt::Runtime& runtime,
                                                  std::shared_ptr<const core::entry::ServerEntry> entry);

}  // namespace halvern::app::startup
