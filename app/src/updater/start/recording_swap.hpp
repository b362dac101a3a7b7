#pragma once
// The exe swap of development runs (HALVERN_TEST_EXE_SWAP): it replaces
// nothing. It writes the handed bytes to "exe.bin" and the other arguments
// to "swap.json" in its folder, and answers what the test put into
// "answer.json" there ({"outcome": "handed_over", "watchdog_pid": N},
// {"outcome": "stopped", "hold": "Session", "text": "…"} or
// {"outcome": "not_applied", "before_swap": true, "message": "…"}), the
// hand-over when there is none.

#include <filesystem>
#include <memory>

#include "app/src/updater/services/updater.hpp"

namespace halvern::app::updater {

[[nodiscard]] std::shared_ptr<setup::services::ExeSwap> recording_exe_swap(std::filesystem::path folder);

}  // namespace halvern::app::updater
