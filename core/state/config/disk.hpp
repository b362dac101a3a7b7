#pragma once
// What a durable write works with: the file system, the random source for
// temporary names, the clock and the sleep between retries. Production uses
// `Disk::system()`; tests put faulty files and a manual clock in their place.

#include <functional>

#include "base/random.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"

namespace halvern::core {

struct Disk {
    platform::FileSystem* files;
    base::RandomSource* random;
    const base::Clock* clock;
    std::function<void(base::Duration)> sleep;

    [[nodiscard]] static const Disk& system();
};

}  // namespace halvern::core
