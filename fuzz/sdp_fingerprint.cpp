// The offer's certificate fingerprint over any text: a value read is the one
// its lines spell.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/admission/viewer_keys/sdp/sdp_fingerprint.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace vk = halvern::core::viewer_keys;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto fp = vk::sdp_fingerprint(text);
    if (!fp) return 0;
    // The first line carrying it spells it, in either case.
    std::string line = "a=fingerprint:sha-256 ";
    for (std::size_t i = 0; i < fp->size(); ++i) line += fmt::format("{}{:02x}", i ? ":" : "", (*fp)[i]);
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    if (folded.find(line) == std::string::npos) std::abort();
    return 0;
}
