#include "platform/os_version.hpp"

namespace halvern::platform {

std::variant<RegistryValue, std::string> SimVersionSystem::current_version_value(const std::string& name) {
    if (key_error) return *key_error;
    for (const auto& [n, v] : values) {
        if (n == name) return v;
    }
    return std::string("The system cannot find the file specified. (os error 2)");
}

}  // namespace halvern::platform
