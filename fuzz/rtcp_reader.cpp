// The RTCP compound reader on arbitrary bytes: every packet it keeps must
// write out at the length it claims and, unless it is empty (a BYE without
// SSRCs, which the builder never sends), read back; transport-wide feedback
// is walked and applied to a send register holding the numbers it may name.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "media/rtcp/compound.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/rtcp/twcc/send_register.hpp"
#include "media/rtcp/twcc/walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelago::rtcp;
    std::deque<Rtcp> packets;
    read_rtcp_compound(std::span<const std::uint8_t>(data, size), packets);

    static TwccSendRegister reg = [] {
        TwccSendRegister r;
        const pelago::Instant t{};
        for (TwccSeq s = 0; s < TwccSendRegister::kCapacity; ++s) register_twcc_seq(r, {s, std::nullopt}, t, 1000);
        return r;
    }();
    for (const Rtcp& p : packets) {
        std::vector<std::uint8_t> out(4 * rtcp_length_words(p));
        write_to(p, out);
        if (out[0] & 0x20) out.resize(out.size() - out.back());
        if (!rtcp_is_empty(p) && !read_rtcp(out)) std::abort();
        (void)to_string(p);
        if (const auto* t = std::get_if<Twcc>(&p)) {
            (void)parse_twcc(*t, pelago::Instant{}, t->base_seq);
            TwccSendRegister copy = reg;
            (void)apply_twcc_report(copy, *t, pelago::Instant{});
        }
    }
    return 0;
}
