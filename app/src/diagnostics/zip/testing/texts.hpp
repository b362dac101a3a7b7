#pragma once
// Test and benchmark inputs for report archives: lines that barely
// compress, and a sparse file of a given size that ends in given bytes.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvern::app::diagnostics::zip::testing {

// Lines of `width` random hex digits (about two to one under deflate).
inline std::string noisy_lines(std::size_t bytes, std::uint64_t seed = 1, int width = 40) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::string out;
    out.reserve(bytes + static_cast<std::size_t>(width) + 1);
    while (out.size() < bytes) {
        for (int i = 0; i < width; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            out.push_back(kHex[x & 15]);
        }
        out.push_back('\n');
    }
    return out;
}

// A file of `size` bytes, zeros but for `tail` at its end; false when it
// cannot be made.
inline bool make_sparse_file(const std::filesystem::path& path, std::uint64_t size, std::string_view tail) {
    int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (w < 0) return false;
    bool ok = ::ftruncate(w, static_cast<off_t>(size)) == 0 &&
              ::pwrite(w, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) ==
                  static_cast<ssize_t>(tail.size());
    ::close(w);
    return ok;
}

}  // namespace halvern::app::diagnostics::zip::testing
