/*
 * Keeps session state in public fields that a test fills beforehand and inspects afterwards. The
 * overrides mostly hand those fields out; remove_media and apply_remote_media change them, and the
 * latter also logs each call in applied. The free functions at the end build entries for config
 * and media_list.
 */
#pragma once
// A session of exactly the state the remote walk and the answer builder
// read, with a record of what they asked of it.

#include <algorithm>
#include <map>
#include <vector>

#include "media/sdp/session_state.hpp"

namespace pelago::sdp::testing {

class FakeSession final : public SessionState {
public:
    std::vector<LocalMedia> media_list;
    std::optional<DataChannelLine> channel;
    std::uint64_t id = 4611686018427387904u;
    bool lite = false;
    CodecConfig config;
    std::map<Mid, std::vector<SsrcEntry>> send;
    std::map<Mid, std::vector<Ssrc>> receive;  // receive streams by mid
    struct Applied {
        Mid mid;
        std::size_t index;
        std::vector<Mid> bundle;
        friend bool operator==(const Applied&, const Applied&) = default;
    };
    std::vector<Applied> applied;

    std::span<const LocalMedia> media() const override { return media_list; }
    // Fills the gap with the last entry, so order is not kept: removing position 0 from a, b, c
    // leaves c, b. The mid is copied first because its entry is overwritten, and it is still
    // needed to drop the streams. A position out of range throws before anything changes.
    void remove_media(std::size_t position) override {
        const Mid mid = media_list.at(position).mid;
        media_list[position] = std::move(media_list.back());
        media_list.pop_back();
        send.erase(mid);
        receive.erase(mid);
    }
    std::optional<DataChannelLine> data_channel() const override { return channel; }
    std::uint64_t session_id() const override { return id; }
    bool ice_lite() const override { return lite; }
    // The span views config in place, as media() does media_list, so resizing the vector
    // invalidates spans handed out earlier.
    std::span<const PayloadParams> payload_params() const override { return config; }
    std::vector<SsrcEntry> send_streams(const Mid& mid) const override {
        // A mid without streams gives an empty list and adds no entry to the map.
        auto it = send.find(mid);
        return it == send.end() ? std::vector<SsrcEntry>{} : it->second;
    }
    // Takes the remote line's payload types and answers its direction.
    void apply_remote_media(std::size_t position, const MediaLine& line, std::size_t index,
                            std::span<const Mid> bundle) override {
        LocalMedia& m = media_list.at(position);
        // The bundle is copied into the record, since a span does not own its mids. The mid logged
        // is the local one at that position, not the remote line's.
        applied.push_back({m.mid, index, {bundle.begin(), bundle.end()}});
        m.pts = line.pts;
        for (const auto& a : line.attrs) {
            // The direction is mirrored: what the remote only sends, this side only receives. A
            // line with no direction attribute leaves the old value, and with several the last one
            // wins.
            if (std::holds_alternative<SendOnly>(a)) m.direction = Direction::RecvOnly;
            if (std::holds_alternative<RecvOnly>(a)) m.direction = Direction::SendOnly;
            if (std::holds_alternative<SendRecv>(a)) m.direction = Direction::SendRecv;
            if (std::holds_alternative<Inactive>(a)) m.direction = Direction::Inactive;
        }
    }
};

// H.264 at 90000 with level-asymmetry-allowed, packetization mode 1, the
// given profile-level-id, all five feedback flags and an RTX companion.
inline PayloadParams h264_record(Pt pt, std::optional<Pt> rtx, std::uint32_t profile_level_id = 0x42e01f) {
    PayloadParams p;
    p.pt = pt;
    p.resend = rtx;
    p.spec = {Codec::H264, 90000, std::nullopt, {}};
    p.spec.format.level_asymmetry_allowed = true;
    p.spec.format.packetization_mode = 1;
    p.spec.format.profile_level_id = profile_level_id;
    p.fb_transport_cc = p.fb_nack = p.fb_pli = p.fb_fir = p.fb_remb = true;
    return p;
}

// The index is stored as given and not tied to a place in media_list. The cname and stream id are
// the same for every entry, while the track id follows the mid: "0" gives "tr0".
inline LocalMedia media(std::string_view mid, std::size_t index, MediaKind kind, std::vector<Pt> pts,
                        Direction direction = Direction::SendOnly) {
    LocalMedia m;
    m.mid = Mid::from_str(mid);
    m.index = index;
    m.kind = kind;
    m.pts = std::move(pts);
    m.direction = direction;
    m.cname = "cn";
    m.stream_id = "st";
    m.track_id = std::string("tr") + std::string(mid);
    return m;
}

}  // namespace pelago::sdp::testing
