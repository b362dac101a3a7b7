// The RTCP compound reader on arbitrary bytes: every packet it keeps writes
// out at the length it claims and, unless it is empty (a BYE without SSRCs,
// which the builder never sends), reads back equal, field by field (NTP
// times to the nanosecond, payloads at their length); the written compound
// of them all reads back to the same packets. Transport-wide feedback is
// walked and applied to a send register holding the numbers it may name:
// the register is built once and copied once for an input that carries
// feedback, so a run costs one parse of its input.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "fuzz/quiet_log.hpp"
#include "media/rtcp/compound.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/rtcp/twcc/send_register.hpp"
#include "media/rtcp/twcc/walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelago::rtcp;
    halvern::fuzz::quiet_log();
    std::deque<Rtcp> packets;
    read_rtcp_compound(std::span<const std::uint8_t>(data, size), packets);

    static TwccSendRegister reg = [] {
        TwccSendRegister r;
        const pelago::Instant t{};
        for (TwccSeq s = 0; s < TwccSendRegister::kCapacity; ++s) register_twcc_seq(r, {s, std::nullopt}, t, 1000);
        return r;
    }();
    std::optional<TwccSendRegister> applied;  // this input's copy, all its reports applied in order
    std::vector<std::uint8_t> compound;
    std::deque<Rtcp> kept;
    for (const Rtcp& p : packets) {
        std::vector<std::uint8_t> out(4 * rtcp_length_words(p));
        if (write_to(p, out) != out.size()) std::abort();
        (void)to_string(p);
        if (!rtcp_is_empty(p)) {
            compound.insert(compound.end(), out.begin(), out.end());
            kept.push_back(p);
            if (out[0] & 0x20) out.erase(out.end() - out.back(), out.end());
            auto back = read_rtcp(out);
            if (!back || !(*back == p)) std::abort();
        }
        if (const auto* t = std::get_if<Twcc>(&p)) {
            (void)parse_twcc(*t, pelago::Instant{}, t->base_seq);
            if (!applied) applied.emplace(reg);
            (void)apply_twcc_report(*applied, *t, pelago::Instant{});
        }
    }
    std::deque<Rtcp> again;
    read_rtcp_compound(compound, again);
    if (again != kept) std::abort();
    return 0;
}
