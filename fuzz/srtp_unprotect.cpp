// SRTP and SRTCP checks on arbitrary datagrams, for each profile (the first
// byte picks it): nothing may read or write outside the datagram. The rest of
// the input is also protected and checked again, which must give it back.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "fuzz/quiet_log.hpp"
#include "media/srtp/context.hpp"

namespace {

using namespace pelago::srtp;

struct Pair {
    SrtpContext tx;
    SrtpContext rx;
};

Pair& contexts(SrtpProfile p) {
    static std::optional<Pair> made[3];
    auto& slot = made[static_cast<int>(p)];
    if (!slot) {
        std::vector<std::uint8_t> material(srtp_keying_material_len(p), 0x5A);
        slot.emplace(Pair{new_srtp_context(p, material, KeyingHalf::Client),
                          new_srtp_context(p, material, KeyingHalf::Client)});
    }
    return *slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    if (size < 1) return 0;
    const auto profile = static_cast<SrtpProfile>(data[0] % 3);
    Pair& c = contexts(profile);
    const std::vector<std::uint8_t> input(data + 1, data + size);

    // As received: RTP with the header length its CSRC count gives.
    std::vector<std::uint8_t> dg = input;
    const std::size_t header_len = dg.empty() ? 12 : 12 + 4 * (dg[0] & 0x0F);
    (void)c.rx.unprotect_rtp_in_place(pelago::Instant{}, dg, header_len, dg.size() >= 4 ? (dg[2] << 8 | dg[3]) : 0);
    dg = input;
    (void)c.rx.unprotect_rtcp_in_place(pelago::Instant{}, dg);

    // Our own protection of the same bytes must come back unchanged.
    if (input.size() >= 12) {
        const auto index = static_cast<pelago::SeqNo>(input[2] << 8 | input[3]) | std::uint64_t{input[4]} << 16;
        const auto wire = protect_rtp(c.tx, input, 12, index);
        const auto payload = unprotect_rtp(pelago::Instant{}, &c.rx, wire, 12, index);
        if (!payload || !std::equal(payload->begin(), payload->end(), input.begin() + 12, input.end())) std::abort();
    }
    if (input.size() >= 8) {
        const auto wire = protect_rtcp(c.tx, input);
        const auto plain = unprotect_rtcp(pelago::Instant{}, &c.rx, wire);
        if (!plain || *plain != input) std::abort();
    }
    return 0;
}
