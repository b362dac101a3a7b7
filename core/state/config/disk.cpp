#include "core/state/config/disk.hpp"

#include <thread>

namespace halvern::core {

const Disk& Disk::system() {
    // Never destroyed: a save on another thread may still run while the
    // process exits.
    static const Disk* disk = new Disk{&platform::real_files(), &base::system_random(), &base::system_clock(),
                                       [](base::Duration d) { std::this_thread::sleep_for(d); }};
    return *disk;
}

}  // namespace halvern::core
