// This definition serves every caller in the process (the program's own
// definitions come first in symbol lookup), so outside a scope of
// `OpenSslTimeScope` it must behave as the C library's does: the wall clock
// through clock_gettime (the vDSO, no system call), a zeroed time zone as
// glibc gives, and a null `tv` accepted, as the kernel and the vDSO accept
// it although the header declares it non-null. It keeps no state of its
// own and the scope's is two thread-local values without constructors, so
// it is safe on any thread, before `main` and in a signal handler.

#include <sys/time.h>
#include <time.h>

#include "media/dtls/detail/openssl_time.hpp"

extern "C" int gettimeofday(struct timeval* __restrict tv_arg, void* __restrict tz) noexcept {
    // The header's non-null promise must not let the compiler drop the
    // check below.
    struct timeval* tv = tv_arg;
    __asm__("" : "+r"(tv));
    if (tz != nullptr) {
        auto* zone = static_cast<struct timezone*>(tz);
        zone->tz_minuteswest = 0;
        zone->tz_dsttime = 0;
    }
    if (tv == nullptr) return 0;
    long long us = 0;
    if (pelago::dtls::detail::scoped_openssl_time_us(us)) {
        tv->tv_sec = static_cast<time_t>(us / 1'000'000);
        tv->tv_usec = static_cast<suseconds_t>(us % 1'000'000);
        return 0;
    }
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return 0;
}
