#pragma once
// The browsers' offers the SDP layer recorded (media/sdp/tests/data), read
// from the source tree: HALVERN_TEST_DATA names this module's own data when
// the browser test runs, so it cannot point at them.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pelago::test {

inline std::string recorded(const std::string& name) {
    std::ifstream in(std::filesystem::path(HALVERN_SOURCE_DIR) / "media/sdp/tests/data" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace pelago::test
