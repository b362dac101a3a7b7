#pragma once
// Settings of one DTLS connection.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "media/common/time.hpp"
#include "media/dtls/srtp_profile.hpp"

namespace pelago::dtls {

struct DtlsConfig {
    // The largest datagram the connection writes (DTLS records with their
    // headers): what fits a path MTU of 1,280 bytes after IP, UDP and a
    // TURN channel header, as WebRTC stacks use.
    std::size_t mtu = 1200;
    // From `start` to a completed handshake; after that the connection
    // fails. OpenSSL alone would retransmit for minutes.
    Duration handshake_timeout = std::chrono::seconds(30);
    // Offered (client) or accepted (server) in this order of preference.
    std::vector<SrtpProfile> srtp_profiles{kSrtpProfilesByPreference.begin(), kSrtpProfilesByPreference.end()};
    // The session the connection's log lines name (field `session`); empty:
    // none.
    std::string log_session;
};

}  // namespace pelago::dtls
