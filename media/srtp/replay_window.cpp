/*
 * Tracks received SRTCP indexes per sender. `accepts` changes nothing; `record` sets bits, moves
 * windows and adds or replaces sources, and it does not repeat the check.
 */
#include "media/srtp/replay_window.hpp"

#include <algorithm>

namespace pelago::srtp {
namespace {

constexpr std::uint32_t kHalfCircle = 0x4000'0000;

// How far `index` lies ahead of `top` on the 31-bit circle.
std::uint32_t ahead_by(std::uint32_t index, std::uint32_t top) { return (index - top) & kSrtcpIndexMask; }

}  // namespace

bool SrtcpReplayWindow::accepts(std::uint32_t index) const {
    index &= kSrtcpIndexMask;
    if (!any_) return true;
    const std::uint32_t ahead = ahead_by(index, top_);
    // Wrap example: top 0x7FFFFFFF and index 0 give ahead 1, so the index is new.
    if (ahead != 0 && ahead < kHalfCircle) return true;
    const std::uint32_t behind = ahead_by(top_, index);
    // Bits 0-127 hold the history: 127 behind is still looked up, 128 behind is refused.
    if (behind >= kWindow) return false;
    return ((seen_ >> behind) & 1) == 0;
}

void SrtcpReplayWindow::record(std::uint32_t index) {
    index &= kSrtcpIndexMask;
    if (!any_) {
        any_ = true;
        top_ = index;
        seen_ = 1;
        return;
    }
    const std::uint32_t ahead = ahead_by(index, top_);
    if (ahead != 0 && ahead < kHalfCircle) {
        // Shifting a 128-bit value by 128 or more is undefined, so a long jump clears the history
        // instead.
        seen_ = ahead >= kWindow ? 0 : seen_ << ahead;
        seen_ |= 1;
        top_ = index;
        return;
    }
    const std::uint32_t behind = ahead_by(top_, index);
    if (behind < kWindow) seen_ |= halvern::base::u128{1} << behind;
}

bool SrtcpReplayList::accepts(Ssrc ssrc, std::uint32_t index) const {
    for (const auto& s : sources_) {
        if (s.ssrc == ssrc) return s.window.accepts(index);
    }
    return true;
}

void SrtcpReplayList::record(Ssrc ssrc, std::uint32_t index) {
    // Serves as a clock: the smallest `last_use` marks the source recorded longest ago. Lookups
    // through `accepts` do not count as use.
    ++uses_;
    Source* slot = nullptr;
    for (auto& s : sources_) {
        if (s.ssrc == ssrc) slot = &s;
    }
    if (slot == nullptr && sources_.size() < kMaxSources) {
        slot = &sources_.emplace_back();
        slot->ssrc = ssrc;
    }
    if (slot == nullptr) {
        slot = &*std::min_element(sources_.begin(), sources_.end(),
                                  [](const Source& a, const Source& b) { return a.last_use < b.last_use; });
        *slot = Source{ssrc, 0, {}};
    }
    slot->last_use = uses_;
    slot->window.record(index);
}

}  // namespace pelago::srtp
