// A datagram on the peer's socket while a discovery runs: it is a reply to
// one of the discovery's requests or not, and a mapping is always IPv4.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/quiet_log.hpp"
#include "transport/stun/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvern;
    using namespace halvern::transport::stun;
    fuzz::quiet_log();
    static base::ManualClock clock;
    static base::SeededRandom random(1);
    auto d = new_stun_discovery({"a:3478", "b:3478"}, clock.now(), TransactionIds(clock, random));
    const SocketAddr server{pelago::ice::IpAddr::v4(127, 0, 0, 1), 3478};
    apply_lookup_result(d, 0, server);
    (void)next_binding_request(d, clock.now());
    std::span<const std::uint8_t> m(data, size);
    // Let the input carry the live transaction id, so replies are reached.
    std::vector<std::uint8_t> ours(m.begin(), m.end());
    if (ours.size() >= 20) std::copy(d.servers[0].transaction_ids[0].begin(), d.servers[0].transaction_ids[0].end(), ours.begin() + 8);
    for (const auto& bytes : {std::vector<std::uint8_t>(m.begin(), m.end()), ours}) {
        auto reply = handle_stun_reply(d, server, bytes);
        if (const auto* mapped = std::get_if<Mapped>(&reply); mapped && !mapped->address.ip.is_v4()) std::abort();
    }
    (void)discovery_summary(d);
    (void)discovery_outcome(d);
    return 0;
}
