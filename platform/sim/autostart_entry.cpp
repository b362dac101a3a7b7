#include "platform/autostart_entry.hpp"

#include <utility>

namespace halvern::platform {

base::Result<void> SimAutostartEntry::write(const std::filesystem::path& program) {
    if (fail_with) return base::fail(*std::exchange(fail_with, std::nullopt));
    written = program;
    return {};
}

base::Result<bool> SimAutostartEntry::remove() {
    if (fail_with) return base::fail(*std::exchange(fail_with, std::nullopt));
    return std::exchange(written, std::nullopt).has_value();
}

}  // namespace halvern::platform
