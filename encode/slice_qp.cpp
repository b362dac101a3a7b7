/*
 * Finds the average quantiser of an H.264 access unit from its headers alone, without decoding a
 * picture. The reader splits the unit at its start codes and gives each parameter set or slice a
 * bit reader that fails for good once read past its end. Parameter sets are kept in tables across
 * calls, so they must arrive before the slices that name them, in the same unit or an earlier one.
 * A slice header is walked field by field up to its quantiser, since the width and presence of
 * each field depend on those before it and on the tables. The slices' values are then averaged by
 * macroblock count.
 */
#include "encode/slice_qp.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace halvern::encode {
namespace {

// The bits of one NAL unit's payload with its emulation prevention bytes
// (00 00 03) taken out (section 7.4.1). A read past the end fails the
// whole header, never the caller.
class Bits {
public:
    // Starts at index 1 to leave out the NAL header byte, which the caller reads itself. At most
    // 256 payload bytes are kept, so a large slice costs little; a header running past them fails
    // like a truncated one.
    explicit Bits(std::span<const std::uint8_t> nal) {
        rbsp_.reserve(std::min<std::size_t>(nal.size(), 64));
        int zeros = 0;
        // Only the header is read: 64 bytes hold any slice header of ours.
        for (std::size_t i = 1; i < nal.size() && rbsp_.size() < 256; ++i) {
            const std::uint8_t b = nal[i];
            if (zeros >= 2 && b == 3) {
                // The count restarts, so in 00 00 03 03 only the first 03 is dropped and the
                // second stays as data.
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            rbsp_.push_back(b);
        }
    }

    // Once false it stays false and further reads give 0, so a parser may read many fields and
    // check once, before using the values.
    [[nodiscard]] bool ok() const { return ok_; }

    std::uint32_t bits(unsigned n) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    bool flag() { return bit() != 0; }
    // ue(v), section 9.1; at most 31 leading zeros.
    std::uint32_t ue() {
        unsigned zeros = 0;
        // The loop also consumes the 1 that ends the zeros. For 00101 it counts two zeros, and the
        // two bits left, 01, give 4 - 1 + 1 = 4.
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        // With 31 zeros the largest result is 2^32 - 2, which still fits 32 bits.
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    // se(v), section 9.1.1.
    std::int32_t se() {
        const std::uint32_t k = ue();
        // Codes alternate in sign: 3 gives 2 and 4 gives -2.
        const std::int64_t magnitude = (std::int64_t{k} + 1) / 2;
        return static_cast<std::int32_t>(k % 2 == 1 ? magnitude : -magnitude);
    }

private:
    std::uint32_t bit() {
        if (pos_ >= rbsp_.size() * 8) {
            ok_ = false;
            return 0;
        }
        // Bits come out highest first within each byte.
        const std::uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }

    std::vector<std::uint8_t> rbsp_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// The profiles whose SPS carries the chroma format, bit depth and scaling fields. A wrong answer
// here would shift every field after them.
bool high_profile(std::uint32_t profile_idc) {
    switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

// scaling_list(), section 7.3.2.1.1.1: only its length in bits matters.
void skip_scaling_list(Bits& b, int size) {
    std::int32_t last = 8, next = 8;
    for (int j = 0; j < size && b.ok(); ++j) {
        // A `next` of 0 means no further deltas are in the stream, so the remaining rounds read
        // nothing. A first delta of -8 does this at once: (8 - 8 + 256) % 256 = 0.
        if (next != 0) next = (last + b.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

std::optional<std::pair<std::uint32_t, SliceQpReader::Sequence>> read_sps(Bits& b) {
    SliceQpReader::Sequence s;
    const std::uint32_t profile = b.bits(8);
    b.bits(16);  // constraint flags, level_idc
    const std::uint32_t id = b.ue();
    if (high_profile(profile)) {
        const std::uint32_t chroma_format = b.ue();
        if (chroma_format == 3) s.separate_colour_plane = b.flag();
        // Separately coded planes are each laid out like monochrome, so their slices carry no
        // chroma weights.
        s.chroma_array_type = s.separate_colour_plane ? 0 : chroma_format;
        b.ue();      // bit_depth_luma_minus8
        b.ue();      // bit_depth_chroma_minus8
        b.flag();    // qpprime_y_zero_transform_bypass_flag
        if (b.flag()) {  // seq_scaling_matrix_present_flag
            // 4:4:4 has six 8x8 lists instead of two, after the same six 4x4 lists.
            const int lists = chroma_format == 3 ? 12 : 8;
            for (int i = 0; i < lists && b.ok(); ++i) {
                if (b.flag()) skip_scaling_list(b, i < 6 ? 16 : 64);
            }
        }
    }
    s.log2_max_frame_num = b.ue() + 4;
    s.pic_order_cnt_type = b.ue();
    if (s.pic_order_cnt_type == 0) {
        s.log2_max_poc_lsb = b.ue() + 4;
    } else if (s.pic_order_cnt_type == 1) {
        s.delta_pic_order_always_zero = b.flag();
        b.se();  // offset_for_non_ref_pic
        b.se();  // offset_for_top_to_bottom_field
        const std::uint32_t cycle = b.ue();
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && b.ok(); ++i) b.se();
    }
    b.ue();    // max_num_ref_frames
    b.flag();  // gaps_in_frame_num_value_allowed_flag
    const std::uint64_t width_mbs = std::uint64_t{b.ue()} + 1;
    const std::uint64_t height_units = std::uint64_t{b.ue()} + 1;
    s.frame_mbs_only = b.flag();
    // Without `frame_mbs_only` the height counts pairs of macroblock rows, hence the doubling. A
    // 1920x1080 picture has 120 x 68 = 8160 macroblocks either way, from 68 units or from 34
    // doubled.
    s.frame_mbs = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(width_mbs * height_units * (s.frame_mbs_only ? 1 : 2), UINT32_MAX));
    // The id becomes an index into the 32 sequences, and the log2 values become bit counts in the
    // slice header.
    if (!b.ok() || id > 31 || s.log2_max_frame_num > 16 || s.log2_max_poc_lsb > 16 || s.pic_order_cnt_type > 2) {
        return std::nullopt;
    }
    s.known = true;
    return std::pair{id, s};
}

std::optional<std::pair<std::uint32_t, SliceQpReader::Picture>> read_pps(Bits& b) {
    SliceQpReader::Picture p;
    const std::uint32_t id = b.ue();
    p.sps_id = b.ue();
    p.cabac = b.flag();
    p.bottom_field_pic_order = b.flag();
    // Slice groups would put further fields here, which this parser does not walk.
    if (b.ue() != 0) return std::nullopt;  // slice groups: not a picture of ours
    p.num_ref_idx_l0 = b.ue() + 1;
    p.num_ref_idx_l1 = b.ue() + 1;
    p.weighted_pred = b.flag();
    p.weighted_bipred_idc = b.bits(2);
    p.pic_init_qp = 26 + b.se();
    b.se();    // pic_init_qs_minus26
    b.se();    // chroma_qp_index_offset
    b.flag();  // deblocking_filter_control_present_flag
    b.flag();  // constrained_intra_pred_flag
    p.redundant_pic_cnt = b.flag();
    // The bound on `sps_id` is what lets `read_slice` index the sequences without checking.
    // Whether that sequence is known is asked only there, so a PPS may come before its SPS.
    if (!b.ok() || id > 255 || p.sps_id > 31 || p.num_ref_idx_l0 > 32 || p.num_ref_idx_l1 > 32) return std::nullopt;
    p.known = true;
    return std::pair{id, p};
}

// pred_weight_table(), section 7.3.3.2.
void skip_weights(Bits& b, std::uint32_t refs, std::uint32_t chroma) {
    for (std::uint32_t i = 0; i < refs && b.ok(); ++i) {
        // Luma has one weight and one offset; chroma below has a pair for each of its two planes,
        // so four values.
        if (b.flag()) {
            b.se();
            b.se();
        }
        if (chroma != 0 && b.flag()) {
            for (int j = 0; j < 4; ++j) b.se();
        }
    }
}

// ref_pic_list_modification() for one list, section 7.3.3.1.
void skip_list_modification(Bits& b) {
    if (!b.flag()) return;
    // Code 3 ends the list; the bound of 64 stops the loop on data that never sends it.
    for (int n = 0; n < 64 && b.ok(); ++n) {
        const std::uint32_t idc = b.ue();
        if (idc == 3) return;
        b.ue();  // abs_diff_pic_num_minus1 or long_term_pic_num
    }
}

// What the averaging needs from one slice. The frame's macroblock count comes along because the
// last slice has no successor to mark its end.
struct Slice {
    std::uint32_t first_mb = 0;
    std::int32_t qp = 0;
    std::uint32_t frame_mbs = 0;
};

// slice_header() up to slice_qp_delta, section 7.3.3.
std::optional<Slice> read_slice(Bits& b, std::uint8_t nal_type, std::uint8_t nal_ref_idc,
                                const std::array<SliceQpReader::Sequence, 32>& sequences,
                                const std::array<SliceQpReader::Picture, 256>& pictures) {
    Slice out;
    out.first_mb = b.ue();
    const std::uint32_t type = b.ue() % 5;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
    const std::uint32_t pps_id = b.ue();
    // The range test must come before the lookup, as the id is raw stream data.
    if (!b.ok() || pps_id > 255 || !pictures[pps_id].known) return std::nullopt;
    const auto& p = pictures[pps_id];
    const auto& s = sequences[p.sps_id];
    if (!s.known) return std::nullopt;
    const bool p_like = type == 0 || type == 3, b_slice = type == 1;
    if (s.separate_colour_plane) b.bits(2);
    b.bits(s.log2_max_frame_num);
    bool field = false;
    // Only a field picture carries the second flag, which tells top from bottom.
    if (!s.frame_mbs_only && (field = b.flag())) b.flag();
    if (nal_type == 5) b.ue();  // idr_pic_id
    if (s.pic_order_cnt_type == 0) {
        b.bits(s.log2_max_poc_lsb);
        if (p.bottom_field_pic_order && !field) b.se();
    } else if (s.pic_order_cnt_type == 1 && !s.delta_pic_order_always_zero) {
        b.se();
        if (p.bottom_field_pic_order && !field) b.se();
    }
    if (p.redundant_pic_cnt) b.ue();
    if (b_slice) b.flag();  // direct_spatial_mv_pred_flag
    // The PPS gives default reference counts, which a slice may override. The counts in force set
    // how many weight entries follow.
    std::uint32_t l0 = p.num_ref_idx_l0, l1 = p.num_ref_idx_l1;
    if (p_like || b_slice) {
        if (b.flag()) {  // num_ref_idx_active_override_flag
            l0 = b.ue() + 1;
            if (b_slice) l1 = b.ue() + 1;
        }
        if (l0 > 32 || l1 > 32) return std::nullopt;
        skip_list_modification(b);
        if (b_slice) skip_list_modification(b);
    }
    // A `weighted_bipred_idc` of 2 means weights derived by the decoder, with no table in the
    // stream.
    if ((p.weighted_pred && p_like) || (p.weighted_bipred_idc == 1 && b_slice)) {
        b.ue();  // luma_log2_weight_denom
        if (s.chroma_array_type != 0) b.ue();
        skip_weights(b, l0, s.chroma_array_type);
        if (b_slice) skip_weights(b, l1, s.chroma_array_type);
    }
    if (nal_ref_idc != 0) {  // dec_ref_pic_marking()
        if (nal_type == 5) {
            b.flag();
            b.flag();
        } else if (b.flag()) {
            for (int n = 0; n < 64 && b.ok(); ++n) {
                const std::uint32_t op = b.ue();
                if (op == 0) break;
                // Each operation has its own number of arguments: 3 takes two, 5 takes none, and 0
                // ends the list.
                if (op == 1 || op == 3) b.ue();
                if (op == 2) b.ue();
                if (op == 3 || op == 6) b.ue();
                if (op == 4) b.ue();
            }
        }
    }
    if (p.cabac && type != 2 && type != 4) b.ue();  // cabac_init_idc
    // The slice sends only a difference: an initial 26 and a delta of 4 give 30.
    out.qp = p.pic_init_qp + b.se();
    out.frame_mbs = s.frame_mbs;
    if (!b.ok() || out.qp < 0 || out.qp > 51) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::uint32_t> SliceQpReader::read(std::span<const std::uint8_t> au) {
    std::vector<Slice> slices;
    bool unreadable = false;
    // NAL units after each 00 00 01 start code (a 4-byte start code ends
    // in the same three bytes).
    std::size_t i = 0;
    const auto next_start = [&](std::size_t from) {
        for (std::size_t k = from; k + 3 <= au.size(); ++k) {
            if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1) return k;
        }
        // The end of the unit stands for "no more start codes"; it closes the last NAL unit and
        // ends the loop below.
        return au.size();
    };
    i = next_start(0);
    while (i < au.size()) {
        const std::size_t begin = i + 3;
        const std::size_t end = next_start(begin);
        i = end;
        // Two start codes in a row enclose nothing, and `nal[0]` needs a byte. `i` has already
        // moved on, so skipping cannot loop forever.
        if (begin >= end) continue;
        const auto nal = au.subspan(begin, end - begin);
        const std::uint8_t type = nal[0] & 0x1f, ref_idc = (nal[0] >> 5) & 3;
        Bits b(nal);
        if (type == 7) {
            // A set that fails to parse leaves the stored one with its id in place.
            if (auto s = read_sps(b)) sequences_[s->first] = s->second;
        } else if (type == 8) {
            if (auto p = read_pps(b)) pictures_[p->first] = p->second;
        } else if (type == 1 || type == 5) {
            auto s = read_slice(b, type, ref_idc, sequences_, pictures_);
            if (!s) {
                // Noted rather than returned at once, so that parameter sets later in the unit are
                // still stored.
                unreadable = true;
            } else {
                slices.push_back(*s);
            }
        }
    }
    if (slices.empty() || unreadable) return std::nullopt;
    // Each slice weighs the macroblocks up to the next one's first.
    double sum = 0, weight = 0;
    for (std::size_t k = 0; k < slices.size(); ++k) {
        const std::uint32_t from = slices[k].first_mb;
        const std::uint32_t to = k + 1 < slices.size() ? slices[k + 1].first_mb : slices[k].frame_mbs;
        // At least one macroblock is counted even when the next slice does not start further on,
        // which keeps the total weight above zero for the division.
        const double mbs = to > from ? static_cast<double>(to - from) : 1.0;
        sum += mbs * slices[k].qp;
        weight += mbs;
    }
    // Adding 0.5 rounds to nearest: slices at 0 and 4080 of 8160 macroblocks with values 30 and 33
    // average 31.5 and give 32.
    return static_cast<std::uint32_t>(sum / weight + 0.5);
}

}  // namespace halvern::encode
