#include "base/json/error.hpp"

#include <fmt/format.h>

namespace halvern::base::json {

std::string JsonError::display() const {
    if (!has_position()) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace halvern::base::json
