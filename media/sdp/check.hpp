#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "media/sdp/error.hpp"
#include "media/sdp/model.hpp"

namespace pelago::sdp {

// Whether one media line is usable: nothing, or the text of the first rule it
// breaks (exactly one a=mid; at most one a=setup; exactly one direction on a
// non-SCTP line; at least one payload type on a non-SCTP line; exactly one
// a=rtpmap per payload type, the static types 0, 8, 9 and 13 excepted).
// Changes nothing, logs nothing.
[[nodiscard]] std::optional<std::string> check_media_lines(const MediaLine& line);

// What the checks of one media line count, gathered one attribute at a time
// in line order, so that a reader can rule on a section as it reads it
// instead of walking its attributes again. `add` takes the line's
// attributes by their index in `line.attrs`.
class MediaLineTally {
public:
    void add(const MediaLine& line, std::size_t index);
    // The same for a reader that knows what it added: an a=mid, an a=setup,
    // a direction, an a=rtpmap of `pt`. Any other kind goes through `add`.
    void add_mid() { ++mids_; }
    void add_setup() { ++setups_; }
    void add_direction() { ++directions_; }
    void add_rtpmap(Pt pt) {
        const std::uint64_t bit = std::uint64_t{1} << (pt % 64);
        if (mapped_[pt / 64] & bit) mapped_again_[pt / 64] |= bit;
        mapped_[pt / 64] |= bit;
    }

    // `check_media_lines`'s verdict on the line whose attributes were added.
    [[nodiscard]] std::optional<std::string> verdict(const MediaLine& line) const;
    // One ICE generation per section: two different a=ice-ufrag or
    // a=ice-pwd values would leave a later step to pick one of them.
    [[nodiscard]] std::optional<std::string> ice_verdict(const MediaLine& line) const;
    // Whether both verdicts are nothing, without building a text.
    [[nodiscard]] bool passes(const MediaLine& line) const;

private:
    [[nodiscard]] bool media_rules_hold(const MediaLine& line) const;

    std::uint32_t mids_ = 0, setups_ = 0, directions_ = 0;
    bool ice_mixed_ = false;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t ufrag_ = kNone, pwd_ = kNone;  // the first of each
    // Per payload type: mapped once, mapped more than once.
    std::array<std::uint64_t, 4> mapped_{}, mapped_again_{};
};

// The whole line's `MediaLineTally`.
[[nodiscard]] MediaLineTally tally_media_line(const MediaLine& line);

// Whether a remote description can be walked: it must have an a=group (the
// first, whatever its semantics). Then, for each index up to the shorter of
// the group's mids and the media lines, a line that passes
// `check_media_lines` ends the check successfully; a line that fails it must
// carry the group's mid at that index, else "Mid order not matching a=group
// {} != {}" (the line's mid, the group's). Fails with `Inconsistent`.
[[nodiscard]] std::expected<void, SdpError> check_session(const SessionDescription& d);

}  // namespace pelago::sdp
