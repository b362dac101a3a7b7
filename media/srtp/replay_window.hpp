#pragma once
// The replay list of received SRTCP indexes (RFC 3711 section 3.3.2): a
// sliding window of the last 128 indexes below the highest one seen.
//
// The 31-bit index space is taken as a circle, so that a sender whose index
// wraps from 2^31 - 1 to 0 goes on being accepted: an index up to 2^30 ahead
// of the highest is new, one behind it is checked against the window, and one
// more than 128 behind is refused as too old.
//
// Each sending SSRC keeps its own SRTCP index (a peer's RTCP from its audio
// and video sources counts separately), so `SrtcpReplayList` keeps one window
// per sender SSRC, taken from bytes 4-7 of the compound.
//
// The receiver asks `accepts` only for a datagram whose tag is right and
// records its index with `record` only then, so a forged datagram never moves
// a window or adds one.

#include <cstdint>
#include <vector>

#include "base/int128.hpp"
#include "media/common/ids.hpp"

namespace pelago::srtp {

// The SRTCP index: the low 31 bits of the word after the compound, whose top
// bit is the E (encrypted) flag. Indexes count on that 31-bit circle.
inline constexpr std::uint32_t kSrtcpIndexMask = 0x7FFF'FFFF;

class SrtcpReplayWindow {
public:
    static constexpr std::uint32_t kWindow = 128;

    // True when `index` (31 bits) was not received yet and is not too old.
    [[nodiscard]] bool accepts(std::uint32_t index) const;
    // Marks `index` received, moving the window ahead when it is new.
    void record(std::uint32_t index);

    friend bool operator==(const SrtcpReplayWindow&, const SrtcpReplayWindow&) = default;

private:
    bool any_ = false;
    std::uint32_t top_ = 0;         // highest index received
    halvern::base::u128 seen_ = 0;  // bit k: index top_ - k received
};

// The windows of the sending SSRCs seen, at most `kMaxSources`; a new source
// beyond that takes the place of the one unused longest.
class SrtcpReplayList {
public:
    static constexpr std::size_t kMaxSources = 32;

    [[nodiscard]] bool accepts(Ssrc ssrc, std::uint32_t index) const;
    void record(Ssrc ssrc, std::uint32_t index);

    friend bool operator==(const SrtcpReplayList&, const SrtcpReplayList&) = default;

private:
    struct Source {
        Ssrc ssrc = 0;
        std::uint64_t last_use = 0;
        SrtcpReplayWindow window;
        friend bool operator==(const Source&, const Source&) = default;
    };
    std::vector<Source> sources_;
    std::uint64_t uses_ = 0;
};

}  // namespace pelago::srtp
