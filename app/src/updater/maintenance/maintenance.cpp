#include "app/src/updater/maintenance/maintenance.hpp"

namespace halvern::app::maintenance {

std::atomic<std::uint8_t>& maintenance_running() {
    static std::atomic<std::uint8_t> flag{0};
    return flag;
}

bool claim_maintenance() {
    std::uint8_t clear = 0;
    return maintenance_running().compare_exchange_strong(clear, 1);
}

void release_maintenance() { maintenance_running().store(0); }

bool maintenance_is_running() { return maintenance_running().load() != 0; }

}  // namespace halvern::app::maintenance
