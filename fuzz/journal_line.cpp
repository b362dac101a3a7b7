// One line of `connections.jsonl`: whatever is read writes back as a line
// that reads to the same entry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state/records/journal/entry.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    using namespace halvern::core::journal;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entry = read_entry_line(text);
    if (!entry) return 0;
    auto line = entry_line(*entry);
    if (!line) return 0;  // a text that is not UTF-8 has no line
    auto again = read_entry_line(*line);
    if (!again || !(*again == *entry)) std::abort();
    return 0;
}
