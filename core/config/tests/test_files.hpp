#pragma once
// Small helpers for tests on real files in temporary folders.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace halvern::core::testing {

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace halvern::core::testing

#include <vector>

#include "core/config/disk.hpp"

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
