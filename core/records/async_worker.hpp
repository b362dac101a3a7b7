#pragma once
// Whether the calling thread is one of the async runtime's workers, which
// must not block on the disk. The runtime marks each worker as it starts;
// records ask before doing something that could wait.

namespace halvern::core::records {

// Marks (or unmarks) the calling thread as an async-runtime worker.
void mark_async_worker_thread(bool worker = true);

[[nodiscard]] bool on_async_worker_thread();

}  // namespace halvern::core::records
