// The process-wide `gettimeofday` that lets OpenSSL see the caller's
// instants: only the thread inside a scope sees them, and only while the
// scope lasts; everyone else gets the wall clock as from the C library.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "media/dtls/detail/openssl_time.hpp"

namespace pelago::dtls::detail {
namespace {

using namespace std::chrono_literals;

long long read_us() {
    struct timeval tv {};
    EXPECT_EQ(::gettimeofday(&tv, nullptr), 0);
    return static_cast<long long>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

long long wall_us() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

bool near_wall(long long us) { return std::llabs(us - wall_us()) < 5'000'000; }

TEST(OpenSslTime, OnlyTheThreadInAScopeSeesTheCallersInstants) {
    const Instant t = Instant{} + 1h;
    long long other_thread_us = 0;
    {
        OpenSslTimeScope scope(t);
        const long long at_t = read_us();
        EXPECT_FALSE(near_wall(at_t));
        // Another thread, while this one is inside its scope, reads the
        // wall clock.
        std::thread other([&] { other_thread_us = read_us(); });
        other.join();
        {
            OpenSslTimeScope inner(t + 1500ms);
            EXPECT_EQ(read_us() - at_t, 1'500'000);
        }
        // Leaving the inner scope gives the outer instant back.
        EXPECT_EQ(read_us(), at_t);
    }
    EXPECT_TRUE(near_wall(other_thread_us));
    EXPECT_TRUE(near_wall(read_us()));
}

TEST(OpenSslTime, BehavesAsTheCLibraryOutsideAScope) {
    // A null time value is accepted, as the kernel accepts it, and the time
    // zone comes back zeroed, as glibc gives it. (Called through a plain
    // pointer: the header declares the argument non-null, which older
    // callers do not heed.)
    int (*const call)(struct timeval*, void*) = &::gettimeofday;
    struct timezone zone {
        123, 1
    };
    EXPECT_EQ(call(nullptr, &zone), 0);
    EXPECT_EQ(zone.tz_minuteswest, 0);
    EXPECT_EQ(zone.tz_dsttime, 0);
    OpenSslTimeScope scope(Instant{} + 1h);
    EXPECT_EQ(call(nullptr, nullptr), 0);
}

}  // namespace
}  // namespace pelago::dtls::detail
