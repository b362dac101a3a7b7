// The STUN parser and the agent behind it on arbitrary datagrams: the parser
// must never read past the input, and the agent must take whatever parses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/random.hpp"
#include "media/ice/agent.hpp"
#include "media/ice/stun_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelago::ice;
    auto m = parse_stun(std::span<const std::uint8_t>(data, size));
    if (!m) {
        (void)m.error().text();
        return 0;
    }
    (void)m->describe();
    (void)m->check_integrity("password");
    static halvern::base::SeededRandom random(1);
    IceAgent agent({}, random);
    agent.add_local_candidate(*host_candidate(*SocketAddr::parse("10.0.0.1:5000"), "udp"));
    const auto now = pelago::Instant{} + std::chrono::hours(1);
    agent.set_remote_credentials(now, IceCreds{"peer", "peerpasswordpeerpassword"});
    agent.handle_packet(now, StunPacket{Protocol::Udp, *SocketAddr::parse("10.0.0.2:6000"),
                                        *SocketAddr::parse("10.0.0.1:5000"), *m});
    agent.handle_timeout(now);
    std::array<std::uint8_t, kIceTransmitBufferSize> buffer{};
    while (agent.poll_transmit(now, buffer)) {
    }
    while (agent.poll_event()) {
    }
    return 0;
}
