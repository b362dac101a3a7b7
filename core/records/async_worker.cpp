#include "core/records/async_worker.hpp"

namespace halvern::core::records {

namespace {
thread_local bool t_async_worker = false;
}  // namespace

void mark_async_worker_thread(bool worker) { t_async_worker = worker; }

bool on_async_worker_thread() { return t_async_worker; }

}  // namespace halvern::core::records
