#include "platform/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>

namespace halvern::platform {

bool run_current_thread_as_background() {
    sched_param param{};
    return ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param) == 0;
}

}  // namespace halvern::platform
