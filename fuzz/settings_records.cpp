// The readers of config.json and entry.json over any text; what reads must
// write back and read again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state/config/entry_record.hpp"
#include "core/state/config/settings.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto config = halvern::core::config::deserialize_config(text)) {
        auto again = halvern::core::config::deserialize_config(halvern::core::config::serialize_config(*config));
        if (!again || !(*again == *config)) std::abort();
    }
    if (auto record = halvern::core::entry::parse_record(text)) {
        auto again = halvern::core::entry::parse_record(halvern::core::entry::serialize_record(*record));
        if (!again || !(*again == *record)) std::abort();
    }
    return 0;
}
