#include <unistd.h>

#include <fmt/format.h>

#include "platform/user_sid.hpp"

namespace halvern::platform {

std::expected<std::string, std::string> read_user_sid() { return fmt::format("S-1-22-1-{}", ::getuid()); }

}  // namespace halvern::platform
