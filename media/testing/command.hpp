#pragma once
// Running an outside reader (tshark, GStreamer) from a test and taking its
// standard output.

#include <array>
#include <cstdio>
#include <string>

namespace pelago::simnet {

inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
    pclose(pipe);
    return out;
}

}  // namespace pelago::simnet
