#pragma once
// The exe swap of development runs whose tests set a shorter watchdog
// timeout (HALVERN_TEST_WATCHDOG_TIMEOUT): it hands every request on to the
// swap it wraps with that timeout in place of the 180 s, so a test sees a
// new version that never reports judged without waiting three minutes.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/updater/services/updater.hpp"

namespace halvern::app::updater {

// The setting's seconds, within what the watchdog's command line takes,
// else why not.
[[nodiscard]] std::expected<std::chrono::seconds, std::string> read_watchdog_timeout(std::string_view text);

[[nodiscard]] std::shared_ptr<setup::services::ExeSwap> with_watchdog_timeout(
    std::shared_ptr<setup::services::ExeSwap> swap, std::chrono::seconds timeout);

}  // namespace halvern::app::updater
