// The secure-desktop watch's walk over a process list as the system returns
// it, for any bytes. Name pointers in the input are offsets into it; they
// become addresses in the copy the walk reads, as the system's would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/orchestrator/secure_desktop/probe.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    std::vector<std::uint64_t> words((size + 7) / 8 + 1, 0);
    auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
    if (size) std::memcpy(bytes, data, size);
    for (std::size_t at = 0; at + 256 <= size;) {
        std::uint64_t p = 0;
        std::memcpy(&p, bytes + at + 0x40, 8);
        if (p < size) p += reinterpret_cast<std::uintptr_t>(bytes);
        std::memcpy(bytes + at + 0x40, &p, 8);
        std::uint32_t next = 0;
        std::memcpy(&next, bytes + at, 4);
        if (next < 256) break;
        at += next;
    }
    (void)halvern::core::secure_desktop::walk_process_list(bytes, size, 1);
    return 0;
}
