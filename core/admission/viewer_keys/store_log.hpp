#pragma once
// The log target of the key store and of its files on disk (the list, its
// writes and the mode file), so that one filter follows a change from the
// store to the disk.

#include <string_view>

namespace halvern::core::viewer_keys {

inline constexpr std::string_view kStoreTarget = "halvern_core::viewer_keys::store";

}  // namespace halvern::core::viewer_keys
