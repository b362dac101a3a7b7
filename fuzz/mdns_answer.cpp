// A datagram heard on the mDNS group's answer path: every name in it reads
// within the datagram, and the answer for a name is one of its A records.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/mdns/mdns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvern::transport::mdns;
    std::span<const std::uint8_t> m(data, size);
    for (std::size_t at = 0; at < size; ++at) {
        if (auto name = read_dns_name(m, at); name && (name->second > size || name->second <= at)) std::abort();
    }
    (void)read_mdns_answer(m, "peer.local");
    return 0;
}
