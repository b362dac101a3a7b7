/*
 * Reads a recorded test file whole, in binary, from a directory the environment can override.
 */
#pragma once
// The recorded offers of media/sdp/tests/data (or HALVERN_TEST_DATA).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pelago::sdp::testing {

inline std::filesystem::path data_dir() {
    const char* dir = std::getenv("HALVERN_TEST_DATA");
    return dir ? dir : "media/sdp/tests/data";
}

// A file that can't be opened gives an empty string, not an error.
inline std::string fixture(const std::filesystem::path& name) {
    std::ifstream in(data_dir() / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace pelago::sdp::testing
