#include "platform/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace halvern::platform {

void advise_large_buffer(void* data, std::size_t size) {
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    if (data == nullptr || size < kLargePage) return;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const auto page = static_cast<std::uintptr_t>(page_size > 0 ? page_size : 4096);
    // Only the pages wholly inside the buffer: the ones at its edges may
    // hold other allocations.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace halvern::platform
