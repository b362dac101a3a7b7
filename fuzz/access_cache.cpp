// `access-cache.json` as the launch reads it: any bytes give a record or an
// error, a record's list is whole, and what is read writes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/src/ground/access_cache/access_cache.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace cache = halvern::app::access_cache;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = cache::read_cache_file(text);
    if (file) {
        for (const auto& b : file->bindings) {
            if (b.first_name && b.first_name->size() > size) std::abort();
        }
        auto again = cache::read_cache_file(cache::write_cache_file(*file));
        if (!again || again->bindings != file->bindings) std::abort();
    }
    return 0;
}
