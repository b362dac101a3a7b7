#pragma once
// OpenSSL 3.0 runs its DTLS retransmission timer on the wall clock
// (gettimeofday) and offers no way to give it another clock:
// `DTLS_set_timer_cb` sets only the durations, and besides
// `DTLSv1_handle_timeout` the record layer retransmits by itself whenever a
// read finds that clock past the deadline. The stack reads no clock: every
// instant comes from its owner. So, while one of our calls into OpenSSL
// runs, this thread's "OpenSSL time" is the caller's instant:
// `DTLSv1_get_timeout` then answers relative to that instant and
// `DTLSv1_handle_timeout` retransmits exactly when the caller's instant has
// reached the deadline. Outside such a scope, and on every other thread,
// the time is the system's wall clock as before.
//
// The scope only records the instant, thread-locally. What makes OpenSSL
// read it is a `gettimeofday` of our own that takes the C library's place
// in the process: the separate `pelago_dtls_time` library
// (media/dtls_time), linked only into the programs and tests that drive
// DTLS. Without it OpenSSL keeps the wall clock, and a connection still
// works, with retransmissions on the wall clock's schedule.

#include "media/common/time.hpp"

namespace pelago::dtls::detail {

class OpenSslTimeScope {
public:
    explicit OpenSslTimeScope(Instant now);
    ~OpenSslTimeScope();
    OpenSslTimeScope(const OpenSslTimeScope&) = delete;
    OpenSslTimeScope& operator=(const OpenSslTimeScope&) = delete;

private:
    bool previous_active_;
    long long previous_us_;
};

// The instant of this thread's innermost scope in microseconds on OpenSSL's
// scale, into `us`; false outside every scope. Safe on any thread, before
// `main` and in a signal handler (no state but two thread-local values
// without constructors).
bool scoped_openssl_time_us(long long& us) noexcept;

// Whether OpenSSL's time reads reach the caller's instant: the process's
// `gettimeofday`, as a shared library finds it, answers inside a scope with
// the scope's instant.
[[nodiscard]] bool openssl_time_follows_caller();

}  // namespace pelago::dtls::detail
