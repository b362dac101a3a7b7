#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace halvern::hw::testing {

inline std::filesystem::path data_dir() {
    if (const char* d = std::getenv("HALVERN_TEST_DATA")) return d;
    return std::filesystem::path(__FILE__).parent_path() / "data";
}

inline std::vector<std::uint8_t> data_bytes(const std::string& name) {
    std::ifstream in(data_dir() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace halvern::hw::testing
