// The session's handling of received RTCP on arbitrary plain compounds: the
// packets that read are applied, item by item, to a session with a send
// stream whose cache holds packets, a probe-free leaky pacer and an
// estimator, whose state lives on from input to input. Whatever arrives,
// the parsed queue is empty again afterwards and nothing grows past its
// cap: the RRTR register, the resends of a stream, the pacer's rates stay
// numbers.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "fuzz/quiet_log.hpp"
#include "media/rtc/send/rtcp_io.hpp"
#include "media/rtc/send/send_path.hpp"
#include "media/rtc/send/tests/session_fixture.hpp"
#include "media/rtcp/compound.hpp"

namespace {

using namespace pelago;
using namespace pelago::rtc;

// The test fixture's session, with two send streams whose caches hold
// packets, under SSRCs a mutated input is likely to name.
struct State {
    State() {
        for (Ssrc ssrc : {Ssrc{0}, Ssrc{1}}) {
            auto& s = session.add_stream(ssrc, ssrc + 20);
            for (SeqNo n = 0; n < 3000; ++n) {
                streams::write_rtp(s, fixture::media_packet(n, 10), now);
                streams::stamp_queue(s, now);
                auto tx = streams::poll_packet(s, now, session.medias.list[0].params);
                if (tx) streams::on_sent(s, *tx, now);
            }
        }
        for (std::uint64_t n = 0; n < rtcp::TwccSendRegister::kCapacity; ++n) {
            rtcp::register_twcc_seq(session.twcc_tx, {n, std::nullopt}, now, 1000);
        }
        session.twcc_next_seq = rtcp::TwccSendRegister::kCapacity;
    }

    Instant now = fixture::T0;
    fixture::SessionState session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    static State st;
    auto& ss = st.session;
    st.now += std::chrono::milliseconds(7);
    auto v = ss.view();
    rtcp::read_rtcp_compound(std::span<const std::uint8_t>(data, size), ss.incoming_rtcp);
    handle_rtcp_packets(v, st.now);

    if (!ss.incoming_rtcp.empty()) std::abort();
    if (ss.rrtr_register.size() > kMaxRrtrEntries) std::abort();
    for (auto& [ssrc, s] : ss.streams_tx) {
        if (s.resends.size() > streams::ResendQueue::kMaxResends) std::abort();
        // The session's statistics read and clear these at every step.
        s.loss_samples.clear();
        if (s.remb_estimate && std::isnan(*s.remb_estimate)) s.remb_estimate.reset();
    }
    // What the fake receive streams record only grows with the inputs.
    ss.rx.sender_infos.clear();
    ss.rx.rtts.clear();
    ss.rx.cnames.clear();
    const auto* leaky = ss.pacer.leaky();
    if (std::isnan(leaky->configured_rate()) || std::isnan(leaky->padding_rate())) std::abort();
    // The pacer step over what the feedback queued.
    pacer_timer_step(v, st.now);
    return 0;
}
