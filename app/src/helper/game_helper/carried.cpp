#include <string_view>

#include "app/src/helper/game_helper/launch.hpp"
#include "carried_helper.hpp"

extern "C" const char halvern_carried_helper_start[];
extern "C" const char halvern_carried_helper_end[];

namespace halvern::app::game_helper {

std::string_view carried_helper_sha256() { return HALVERN_CARRIED_HELPER_SHA256; }

std::string_view carried_helper_bytes() {
    static_assert(HALVERN_CARRIED_HELPER_SIZE > 0);
    return {halvern_carried_helper_start, static_cast<std::size_t>(halvern_carried_helper_end - halvern_carried_helper_start)};
}

}  // namespace halvern::app::game_helper
