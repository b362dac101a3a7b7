#pragma once
// For tests on real files in temporary folders: a whole file read as text,
// and one written (its folders made first), as tests set up and look at the
// files the code under test reads and writes.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace halvern::platform {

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

}  // namespace halvern::platform
