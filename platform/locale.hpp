#pragma once
// The user's default locale name, as Windows gives it ("ru-RU", "en-US",
// "az-Latn-AZ"). Here it comes from LC_ALL, LC_MESSAGES or LANG, the first
// that is set and not empty, with its codeset and modifier dropped
// ("ru_RU.UTF-8" reads "ru_RU").

#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace halvern::platform {

[[nodiscard]] std::optional<std::string> user_default_locale_name(const Environment& env);

// The locale name of a POSIX locale value ("ru_RU.UTF-8@euro" -> "ru_RU").
[[nodiscard]] std::string locale_name_of(std::string_view posix_value);

}  // namespace halvern::platform
