#pragma once
// Reading the helper's `record.json` and its `state.json` (in the install
// folder and in its folder `user`; the helper writes where its rights let
// it). Neither reader holds a lock while it reads a file.

#include "app/src/helper/game_helper/handle.hpp"

namespace halvern::app::game_helper {

// A state this old or younger is fresh.
inline constexpr std::uint64_t kFreshStateMs = 90'000;

// A new snapshot: the record or why there is none, with the task state the
// handle holds. The caller stores it.
[[nodiscard]] InstallSnapshot read_record_json(GameHelperHandle& handle);
// Reads both state files and keeps `state_error`, `newest_state_ms` and
// `helper_state` current (each under its own lock, in that order).
void read_helper_state(GameHelperHandle& handle);

// Fresh at `now_unix_ms`, base's reading of the wall clock (a time ahead is
// age 0).
[[nodiscard]] bool is_fresh(const rec::StateFile& state, std::uint64_t now_unix_ms);

}  // namespace halvern::app::game_helper
