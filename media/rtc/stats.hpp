#pragma once
// What the media session gives to one statistics production: the peer's
// media counters, estimate, transport-wide loss and round trip, and a record
// per sending and per receiving stream (receive streams of one mid and rid
// summed). Loss values cover the time since the previous production.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "media/rtc/event.hpp"
#include "media/rtc/media_session.hpp"

namespace pelago {

struct MediaStats {
    PeerStats peer;
    std::vector<MediaIngressStats> ingress;
    std::vector<MediaEgressStats> egress;
};

// Takes the send streams' loss samples down to their last one and moves the
// transport-wide receive counts it saved to the current ones.
[[nodiscard]] MediaStats media_stats(Session& session, Instant now);

// Adds `from`'s counters to `into` (the newer record's jitter, round trip and
// loss win); refused, with `into` untouched, when the two name another mid
// or rid.
[[nodiscard]] std::expected<void, std::string> merge_ingress(MediaIngressStats& into, MediaIngressStats&& from);

// A send stream's loss over an interval and the packets it was counted
// over: how far the positions of the reports counted advanced.
struct CountedLoss {
    float fraction = 0;
    std::uint64_t packets = 0;
    friend bool operator==(const CountedLoss&, const CountedLoss&) = default;
};

// The weighted loss of a send stream's samples since the first of them
// (none with fewer than two, or when no position advanced); the list is cut
// to its highest sample. A sample of an overflow a withheld keyframe answers
// counts only after a sample that told of loss before it.
[[nodiscard]] std::optional<CountedLoss> take_loss(std::vector<streams::LossSample>& samples);

}  // namespace pelago
