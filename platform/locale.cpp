#include "platform/locale.hpp"

namespace halvern::platform {

std::string locale_name_of(std::string_view value) {
    return std::string(value.substr(0, value.find_first_of(".@")));
}

std::optional<std::string> user_default_locale_name(const Environment& env) {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto v = env.get(var); v && !v->empty()) return locale_name_of(*v);
    }
    return std::nullopt;
}

}  // namespace halvern::platform
