#pragma once
// A hint for a large buffer that is about to be filled once from start to
// end (a download held in memory): its memory may come in large pages, so
// that filling it costs a few page faults in place of one per small page.
// Only a hint: the contents stay as they are and nothing fails. On Linux
// it is madvise(MADV_HUGEPAGE) over the buffer's whole pages; a buffer
// under 2 MiB is left alone.

#include <cstddef>

namespace halvern::platform {

void advise_large_buffer(void* data, std::size_t size);

}  // namespace halvern::platform
