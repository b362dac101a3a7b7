#pragma once
// Small helpers for tests on real files in temporary folders.

#include "platform/testing/text_files.hpp"

namespace halvern::core::testing {

using platform::read_text;
using platform::write_text;

}  // namespace halvern::core::testing

#include <vector>

#include "core/state/config/disk.hpp"

namespace halvern::core::testing {

// Real files behind a fault seam and a manual clock whose sleeps only move it.
struct ManualDisk {
    platform::FaultyFiles files;
    base::SeededRandom random{7};
    base::ManualClock clock;
    std::vector<std::int64_t> sleeps;  // in milliseconds
    Disk disk{&files, &random, &clock, [this](base::Duration d) {
                  sleeps.push_back(base::to_ms(d));
                  clock.advance(d);
              }};
};

}  // namespace halvern::core::testing
