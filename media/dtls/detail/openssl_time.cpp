#include "media/dtls/detail/openssl_time.hpp"

#include <dlfcn.h>
#include <sys/time.h>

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

bool scoped_openssl_time_us(long long& us) noexcept {
    if (!t_active) return false;
    us = t_now_us;
    return true;
}

bool openssl_time_follows_caller() {
    // Looked up as OpenSSL's own library looks it up, and asked at an
    // instant no wall clock shows.
    using Gettimeofday = int (*)(struct timeval*, void*);
    auto resolved = reinterpret_cast<Gettimeofday>(dlsym(RTLD_DEFAULT, "gettimeofday"));
    if (resolved == nullptr) return false;
    const Instant probe = Instant{} + std::chrono::hours(1) + std::chrono::microseconds(7);
    struct timeval tv {};
    OpenSslTimeScope scope(probe);
    if (resolved(&tv, nullptr) != 0) return false;
    return static_cast<long long>(tv.tv_sec) * 1'000'000 + tv.tv_usec == to_openssl_us(probe);
}

}  // namespace pelago::dtls::detail
