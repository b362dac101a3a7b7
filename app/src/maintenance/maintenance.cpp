#include "app/src/maintenance/maintenance.hpp"

namespace halvern::app::maintenance {

std::atomic<bool>& fakerinput_maintenance_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

bool begin_fakerinput_maintenance() {
    bool expected = false;
    return fakerinput_maintenance_flag().compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void end_fakerinput_maintenance() { fakerinput_maintenance_flag().store(false, std::memory_order_release); }

}  // namespace halvern::app::maintenance
