#pragma once
// A session's receive side for the receive streams' tests: a manual time
// line, a fake media, and packets pushed through the steps the session's
// receive path runs (bind, register, record).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "media/common/time.hpp"
#include "media/rtcp/packets.hpp"
#include "media/rtp/time_base.hpp"
#include "media/streams/stream_rx.hpp"

namespace pelago::streams::fixture {

using namespace std::chrono_literals;

inline const Instant R0 = already_happened() + std::chrono::seconds(1000);

// Counts what the receive streams ask of the media.
class FakeRxMedia final : public RxMedia {
public:
    explicit FakeRxMedia(Mid mid, bool audio = false) : mid_(mid), audio_(audio) {}
    [[nodiscard]] const Mid& mid() const override { return mid_; }
    [[nodiscard]] bool receives() const override { return receiving; }
    [[nodiscard]] bool is_audio() const override { return audio_; }
    [[nodiscard]] DepackBuffers& depack_buffers() override { return buffers; }

    DepackBuffers buffers;
    bool receiving = true;

private:
    Mid mid_;
    bool audio_;
};

// Records one main-SSRC packet as the receive path does.
inline Received receive(ReceiveStreams& rx, StreamRx& s, Instant now, std::uint16_t seq, std::uint32_t rtp_time,
                        std::uint32_t clock = 90'000) {
    const SeqNo ext = register_for_packet(rx, s, s.ssrc, seq, false);
    record_max_seq(rx, s.ssrc, ext);
    return register_received(s, now, rtp_time, clock, false, ext);
}

inline BeginningOfTime time_base() {
    return BeginningOfTime{already_happened(), SystemTime(std::chrono::seconds(1'700'000'000))};
}

template <class T>
std::vector<T> of_kind(const std::deque<rtcp::Rtcp>& out) {
    std::vector<T> v;
    for (const auto& p : out) {
        if (const auto* x = std::get_if<T>(&p)) v.push_back(*x);
    }
    return v;
}

}  // namespace pelago::streams::fixture
