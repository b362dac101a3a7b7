/*
 * Decides whether the media lines of a session description are usable. One pass over a line's
 * attributes feeds counters and bit sets, and the verdict methods then judge from that tally and
 * the line's payload types. Every call on one tally must be given the same line, with its
 * attributes unchanged so far, because the ICE comparison keeps indexes into them. The session
 * check builds on the line check and compares mids with those of the first group.
 */
#include "media/sdp/check.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <type_traits>

namespace pelago::sdp {

namespace {

// The index of alternative `T` in `V`, for a switch on `V::index()`.
template <class V, class T, std::size_t I = 0>
consteval std::size_t variant_index() {
    // Counts up from alternative 0, so a type that V lacks runs past the last alternative and
    // fails to compile instead of giving a wrong case label.
    if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>) {
        return I;
    } else {
        return variant_index<V, T, I + 1>();
    }
}

}  // namespace

void MediaLineTally::add(const MediaLine& line, std::size_t index) {
    const MediaAttribute& a = line.attrs[index];
    switch (a.index()) {
    case variant_index<MediaAttribute, Mid>(): add_mid(); break;
    case variant_index<MediaAttribute, Setup>(): add_setup(); break;
    case variant_index<MediaAttribute, SendRecv>():
    case variant_index<MediaAttribute, SendOnly>():
    case variant_index<MediaAttribute, RecvOnly>():
    case variant_index<MediaAttribute, Inactive>(): add_direction(); break;
    case variant_index<MediaAttribute, RtpMap>(): add_rtpmap(std::get<RtpMap>(a).pt); break;
    case variant_index<MediaAttribute, IceUfrag>():
    case variant_index<MediaAttribute, IcePwd>(): {
        const bool ufrag = a.index() == variant_index<MediaAttribute, IceUfrag>();
        // One path serves both attributes: the reference picks the slot, and the index of the
        // first value is stored there, which stays valid even if attrs reallocates as it grows.
        std::size_t& first = ufrag ? ufrag_ : pwd_;
        if (first == kNone) {
            first = index;
            break;
        }
        const auto& seen = ufrag ? std::get<IceUfrag>(a).value : std::get<IcePwd>(a).value;
        const auto& kept = ufrag ? std::get<IceUfrag>(line.attrs[first]).value : std::get<IcePwd>(line.attrs[first]).value;
        // A repeat of the same value is harmless: "abc" twice leaves the flag alone, "abc" then
        // "xyz" sets it. Nothing clears it again.
        if (seen != kept) ice_mixed_ = true;
        break;
    }
    default: break;
    }
}

// Must accept exactly the lines for which verdict finds no text, so a rule changed here has to
// change there too.
bool MediaLineTally::media_rules_hold(const MediaLine& line) const {
    if (mids_ != 1 || setups_ > 1) return false;
    if (line.proto != MediaProto::Sctp && directions_ != 1) return false;
    // An SCTP line may have no payload types, but if it lists some, they go through the mapping
    // checks below like those of other lines.
    if (line.pts.empty()) return line.proto == MediaProto::Sctp;
    for (Pt pt : line.pts) {
        // The 256 possible types take four 64-bit words: type 111 is bit 47 of word 1. The one is
        // widened first because the shift can reach 63.
        const std::uint64_t bit = std::uint64_t{1} << (pt % 64);
        const bool mapped = (mapped_[pt / 64] & bit) != 0;
        if (!mapped && pt != 0 && pt != 8 && pt != 9 && pt != 13) return false;
        // This also holds for the static types: 0 may go unmapped, but mapping it twice fails.
        if ((mapped_again_[pt / 64] & bit) != 0) return false;
    }
    return true;
}

bool MediaLineTally::passes(const MediaLine& line) const { return !ice_mixed_ && media_rules_hold(line); }

std::optional<std::string> MediaLineTally::verdict(const MediaLine& line) const {
    // Lines that pass leave here before any text is built; the rest of the method only finds which
    // rule failed.
    if (media_rules_hold(line)) return std::nullopt;
    if (mids_ == 0) return fmt::format("Media is missing a=mid: {} {}", line.typ.text(), proto_text(line.proto));
    if (mids_ > 1) return fmt::format("Media has more than one a=mid: {} {}", line.typ.text(), proto_text(line.proto));
    // The mid is asked for only now, when the count is known to be exactly one.
    Mid mid_id = line.mid();
    auto mid = mid_id.text();
    if (setups_ > 1) return fmt::format("Expected 0 or 1 a=setup: line for mid: {}", mid);
    if (line.proto != MediaProto::Sctp) {
        if (directions_ != 1)
            return fmt::format("Expected exactly one of a=sendrecv, a=sendonly, a=recvonly, a=inactive for mid: {}",
                               mid);
    }
    // An empty list here belongs to a non-SCTP line, as an SCTP line with sound mid and setup
    // counts has already returned.
    if (line.pts.empty()) return fmt::format("Expected at least one PT for mid: {}", mid);
    for (Pt pt : line.pts) {
        const std::uint64_t bit = std::uint64_t{1} << (pt % 64);
        if ((mapped_[pt / 64] & bit) == 0 && pt != 0 && pt != 8 && pt != 9 && pt != 13)
            return fmt::format("Missing a=rtp_map:{} for mid: {}", pt, mid);
        if ((mapped_again_[pt / 64] & bit) != 0) return fmt::format("More than one a=rtp_map:{} for mid: {}", pt, mid);
    }
    return std::nullopt;
}

std::optional<std::string> MediaLineTally::ice_verdict(const MediaLine& line) const {
    if (!ice_mixed_) return std::nullopt;
    return fmt::format("More than one a=ice-ufrag or a=ice-pwd for mid: {}", line.mid().text());
}

MediaLineTally tally_media_line(const MediaLine& line) {
    MediaLineTally t;
    for (std::size_t i = 0; i < line.attrs.size(); ++i) t.add(line, i);
    return t;
}

std::optional<std::string> check_media_lines(const MediaLine& line) { return tally_media_line(line).verdict(line); }

std::expected<void, SdpError> check_session(const SessionDescription& d) {
    const Group* group = nullptr;
    for (const auto& a : d.session.attrs) {
        // The assignment leaves null behind for every other attribute, so after the loop a null
        // pointer means that no group was found.
        if ((group = std::get_if<Group>(&a))) break;
    }
    if (!group) return std::unexpected(SdpError::inconsistent("Session attribute a=group missing"));
    const std::size_t n = std::min(group->mids.size(), d.media_lines.size());
    for (std::size_t i = 0; i < n; ++i) {
        const MediaLine& line = d.media_lines[i];
        if (!check_media_lines(line)) return {};
        // A line that fails the line check may still lack its mid.
        std::optional<Mid> mid;
        for (const auto& a : line.attrs) {
            if (const auto* m = std::get_if<Mid>(&a)) {
                mid = *m;
                break;
            }
        }
        // A line without a mid counts as a mismatch and shows as empty text in the message.
        if (!mid || *mid != group->mids[i])
            return std::unexpected(SdpError::inconsistent(
                fmt::format("Mid order not matching a=group {} != {}", mid ? mid->text() : "", group->mids[i].text())));
    }
    return {};
}

}  // namespace pelago::sdp
