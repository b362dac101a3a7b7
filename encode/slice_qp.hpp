#pragma once
// The quantiser of an encoded H.264 picture, read from its own slice
// headers (ITU-T H.264 sections 7.3.2.1, 7.3.2.2 and 7.3.3): OpenH264 2.3
// leaves the average QP of its statistics at 0, and quality control prices
// content and judges a coarse picture by the quantiser.
//
// A slice's QP is 26 + pic_init_qp_minus26 (its picture parameter set) +
// slice_qp_delta; the picture's is the mean over its macroblocks, each
// slice weighing as many macroblocks as it holds. The parameter sets come
// with keyframes, so the reader keeps the last ones it saw for the frames
// after them. No sockets, no clock: bytes in, a number out.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace halvern::encode {

class SliceQpReader {
public:
    // The QP of the picture in one Annex B access unit; none when it holds
    // no slice, or a slice whose parameter sets have not been seen or that
    // cannot be read. Parameter sets in it are kept either way.
    [[nodiscard]] std::optional<std::uint32_t> read(std::span<const std::uint8_t> access_unit);

    // What a slice header needs of a sequence parameter set.
    struct Sequence {
        bool known = false;
        bool separate_colour_plane = false;
        bool frame_mbs_only = true;
        std::uint32_t chroma_array_type = 1;
        std::uint32_t log2_max_frame_num = 4;
        std::uint32_t pic_order_cnt_type = 0;
        std::uint32_t log2_max_poc_lsb = 4;
        bool delta_pic_order_always_zero = false;
        std::uint32_t frame_mbs = 0;  // macroblocks in a frame
    };
    // What a slice header needs of a picture parameter set.
    struct Picture {
        bool known = false;
        std::uint32_t sps_id = 0;
        bool cabac = false;
        bool bottom_field_pic_order = false;
        bool redundant_pic_cnt = false;
        bool weighted_pred = false;
        std::uint32_t weighted_bipred_idc = 0;
        std::uint32_t num_ref_idx_l0 = 1;
        std::uint32_t num_ref_idx_l1 = 1;
        std::int32_t pic_init_qp = 26;
    };

private:
    std::array<Sequence, 32> sequences_{};
    std::array<Picture, 256> pictures_{};
};

}  // namespace halvern::encode
