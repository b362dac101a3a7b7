#include "platform/system_info.hpp"

namespace halvern::platform {

std::optional<RegistryValue> SimSystemInfo::current_version_value(std::string_view name) {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

WideCall SimSystemInfo::user_default_locale_name() {
    if (!locale) return {{}, 0, last_error};
    return wide_answer(*locale);
}

WideCall SimSystemInfo::lcid_to_locale_name(std::uint16_t lcid) {
    auto it = locale_names.find(lcid);
    if (it == locale_names.end()) return {{}, 0, last_error};
    return wide_answer(it->second);
}

}  // namespace halvern::platform
