/*
 * Maps a codec to a new packetizer and passes on the settings that codec uses. The audio codecs
 * and Null go through two shared factory functions, while each video codec gets a class of its
 * own.
 */
#include "media/packet/packetizer.hpp"

#include "media/packet/h264.hpp"
#include "media/packet/hevc_family.hpp"
#include "media/packet/vpx_av1.hpp"
#include "media/rtp/assert.hpp"

namespace pelago {

// These two are declared here by hand, so their parameter lists have to stay equal to the
// definitions or the link fails.
std::unique_ptr<Packetizer> make_cutting_packetizer();
std::unique_ptr<Packetizer> make_whole_packetizer(bool limited, bool audio, MarkerRule rule);

std::unique_ptr<Packetizer> make_packetizer(Codec codec, const PacketizerSettings& s) {
    switch (codec) {
    case Codec::Pcmu:
    case Codec::Pcma:
    case Codec::G722:
    case Codec::Opus: return make_cutting_packetizer();
    // Cn and TelephoneEvent differ only in the marker rule: no marker against the frame's own.
    case Codec::Cn: return make_whole_packetizer(true, true, MarkerRule::Never);
    case Codec::TelephoneEvent: return make_whole_packetizer(true, true, MarkerRule::FromFrame);
    case Codec::Null: return make_whole_packetizer(false, false, MarkerRule::Never);
    case Codec::H264: return std::make_unique<H264Packetizer>();
    case Codec::H265: return std::make_unique<H265Packetizer>(s.sprop_max_don_diff);
    case Codec::H266: return std::make_unique<H266Packetizer>(s.sprop_max_don_diff);
    case Codec::Vp8: return std::make_unique<Vp8Packetizer>(s.vp8_picture_ids);
    case Codec::Vp9: return std::make_unique<Vp9Packetizer>(s.vp9_layer_indices, s.vp9_first_picture_id);
    case Codec::Av1: return std::make_unique<Av1Packetizer>();
    // No break follows, so this relies on fatal not returning; otherwise control would run on into
    // the next case.
    case Codec::Rtx: halvern::base::fatal("pelago", "Cant instantiate packetizer for RTX codec");
    case Codec::Red: halvern::base::fatal("pelago", "Cant instantiate packetizer for RED codec");
    case Codec::Unknown: break;
    }
    halvern::base::fatal("pelago", "Cant instantiate packetizer for unknown codec");
}

}  // namespace pelago
