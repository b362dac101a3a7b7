#pragma once
// The log target of the cursor sync and of the pointer gain it learns.

namespace halvern::input::cursor_sync {

inline constexpr const char* kTarget = "halvern_input::cursor_sync";

}  // namespace halvern::input::cursor_sync
