#pragma once
// The page's driver commands: the status (with a recheck for live
// sessions) and the three maintenance commands, which only the owner's main
// window may call, each with the owner's separate consent and one
// maintenance (or update install) at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/helper/fakerinput_setup/setup_parts.hpp"

namespace halvern::app::fakerinput_setup {

// Reads the SetupParts managed under the key `backend`.
void register_fakerinput_commands(commands::Dispatcher& dispatcher);

// "ru", "en" or "other" by the primary language (the low 10 bits).
[[nodiscard]] std::string_view windows_language(std::uint16_t langid);
// The user's display language as a LANGID, from the locale's name.
[[nodiscard]] std::uint16_t display_langid();

}  // namespace halvern::app::fakerinput_setup
