#include "media/dtls/detail/openssl_time.hpp"

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>

namespace pelago::dtls::detail {

namespace {

// The caller's instant in microseconds on OpenSSL's scale. The offset keeps
// every value far from zero, which OpenSSL takes for "no timer".
constexpr long long kOffsetUs = 1'000'000'000LL * 1'000'000LL;

thread_local bool t_active = false;
thread_local long long t_now_us = 0;

long long to_openssl_us(Instant now) {
    return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() + kOffsetUs;
}

}  // namespace

OpenSslTimeScope::OpenSslTimeScope(Instant now) : previous_active_(t_active), previous_us_(t_now_us) {
    t_active = true;
    t_now_us = to_openssl_us(now);
}

OpenSslTimeScope::~OpenSslTimeScope() {
    t_active = previous_active_;
    t_now_us = previous_us_;
}

bool openssl_time_follows_caller() {
    void* resolved = dlsym(RTLD_DEFAULT, "gettimeofday");
    return resolved == reinterpret_cast<void*>(&::gettimeofday);
}

}  // namespace pelago::dtls::detail

// This definition serves every caller in the process, so outside a scope it
// must behave as the C library's does: the wall clock through
// clock_gettime (the vDSO, no system call), a zeroed time zone as glibc
// gives, and a null `tv` accepted, as the kernel and the vDSO accept it
// although the header declares it non-null. It keeps no state but two
// thread-local values without constructors, so it is safe on any thread,
// before `main` and in a signal handler.
extern "C" int gettimeofday(struct timeval* __restrict tv_arg, void* __restrict tz) noexcept {
    using pelago::dtls::detail::t_active;
    using pelago::dtls::detail::t_now_us;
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
    if (t_active) {
        tv->tv_sec = static_cast<time_t>(t_now_us / 1'000'000);
        tv->tv_usec = static_cast<suseconds_t>(t_now_us % 1'000'000);
        return 0;
    }
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return 0;
}
