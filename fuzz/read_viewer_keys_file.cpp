// The viewer-keys list reader over any bytes: what reads must write back and
// read again the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/admission/viewer_keys/list_file.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace vk = halvern::core::viewer_keys;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto list = vk::read_viewer_keys_file(bytes)) {
        auto written = vk::serialize_viewer_keys_file(*list);
        if (!written) std::abort();
        auto again = vk::read_viewer_keys_file(*written);
        if (!again || !(*again == *list)) std::abort();
    }
    return 0;
}
