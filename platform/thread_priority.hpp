#pragma once
// A thread that does background work for the threads that wake it, and must
// never take the CPU from them when it wakes: the log files' writer, which
// a line on the media thread wakes. On Windows a priority below normal; on
// Linux the batch scheduling policy, whose woken thread waits for a free
// CPU or the scheduler's next tick instead of preempting the thread that
// woke it, with the same share of the CPU as any other thread.

namespace halvern::platform {

// For the calling thread; false when the system refused (the thread then
// runs as it did).
bool run_current_thread_as_background();

}  // namespace halvern::platform
