// `access-cache.json` as the launch reads it: any bytes give a record or an
// error, and a record's list is whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/src/standins/desktop.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = halvern::app::desktop::read_cache_file(text);
    if (file) {
        for (const auto& b : file->bindings) {
            if (b.first_name.size() > size) std::abort();
        }
    }
    return 0;
}
