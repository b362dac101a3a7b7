#pragma once
// The log target of the Settings view's commands (language, log level,
// flight recorder, logs folder), shared so that one filter shows every
// change the owner made to the program's settings.

#include <string_view>

namespace halvern::app::home {

inline constexpr std::string_view kSystemTarget = "halvern_app_lib::system";

}  // namespace halvern::app::home
