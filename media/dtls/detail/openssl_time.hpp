#pragma once
// OpenSSL 3.0 runs its DTLS retransmission timer on the wall clock
// (gettimeofday) and offers no way to give it another clock:
// `DTLS_set_timer_cb` sets only the durations, and besides
// `DTLSv1_handle_timeout` the record layer retransmits by itself whenever a
// read finds that clock past the deadline. The stack
// reads no clock: every instant comes from its owner. So, while one of our
// calls into OpenSSL runs, this thread's "OpenSSL time" is the caller's
// instant: `DTLSv1_get_timeout` then answers relative to that instant and
// `DTLSv1_handle_timeout` retransmits exactly when the caller's instant has
// reached the deadline. Outside such a scope, and on every other thread,
// the time is the system's wall clock as before.
//
// This works by defining `gettimeofday` in the program, which takes the
// place of the C library's for every caller in the process (the program's
// own definitions come first in symbol lookup); ours asks the system clock
// whenever no scope is active on the calling thread.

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

// Whether OpenSSL's time reads reach the definition above (the process's
// symbol lookup resolves `gettimeofday` to it).
[[nodiscard]] bool openssl_time_follows_caller();

}  // namespace pelago::dtls::detail
