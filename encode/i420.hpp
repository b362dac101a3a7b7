#pragma once
// BGRA to I420 with the encoder's fixed integer formulas (BT.601 studio
// range, each 2x2 block's chroma from the rounded block averages). The
// vectorised versions give the same bytes as the plain one; the dispatching
// entry point takes AVX2 when the processor has it and SSE2 (which every
// x86-64 processor has) otherwise, chosen once.

#include <cstddef>
#include <cstdint>

namespace halvern::encode {

// Destination planes of one I420 picture.
struct I420Planes {
    std::uint8_t* y = nullptr;
    std::uint8_t* u = nullptr;
    std::uint8_t* v = nullptr;
    std::size_t y_stride = 0;
    std::size_t uv_stride = 0;
};

// `width` and `height` are even and at least 2; `src_stride` is the bytes
// from one source row to the next (at least width x 4).
void bgra_to_i420_scalar(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                         std::uint32_t height, const I420Planes& out);
void bgra_to_i420_sse2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                       std::uint32_t height, const I420Planes& out);
// Only where the processor has AVX2 (see `has_avx2`).
void bgra_to_i420_avx2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                       std::uint32_t height, const I420Planes& out);
[[nodiscard]] bool has_avx2();
// The fastest of the versions this processor runs.
void bgra_to_i420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                  const I420Planes& out);

}  // namespace halvern::encode
