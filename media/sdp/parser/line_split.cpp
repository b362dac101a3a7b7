// One pass, 64 bytes at a time where the processor has AVX2 or SSE2, then
// byte by byte. The bad bytes are gathered into vectors without a branch and
// looked at once at the end; each block's LFs become line ends from a bit
// mask, and a block where an LF is followed by "m" (a media section's start)
// is looked at again.
#include "media/sdp/parser/line_split.hpp"

#include <bit>
#include <limits>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelago::sdp::pc {

namespace {

// Where the split stands: the ends written so far and the room for them.
struct SplitCursor {
    std::uint32_t* ends;
    std::size_t count;
    std::size_t capacity;
    Lines& lines;
};

[[gnu::noinline]] void grow_room(SplitCursor& c) {
    c.lines.count = c.count;
    c.lines.reserve(std::max<std::size_t>(128, c.capacity * 2));
    c.ends = c.lines.ends.get();
    c.capacity = c.lines.capacity;
}

// The lines after a block's LFs (`lf`) that start with "m" (`lf_then_m`),
// by their index, `count` ends standing before the block.
[[gnu::noinline]] void add_media_starts(Lines& lines, std::size_t count, std::uint64_t lf, std::uint64_t lf_then_m) {
    for (; lf_then_m != 0; lf_then_m &= lf_then_m - 1) {
        const std::uint64_t before = (lf_then_m & (~lf_then_m + 1)) - 1;
        // One more than the LFs up to this one.
        lines.media_starts.push_back(static_cast<std::uint32_t>(count + std::popcount(lf & before) + 1));
    }
}

// The lowest set bit's index, as something the compiler cannot reason
// about: the writes below stay free of branches even where it could tell
// the mask is empty by then.
[[gnu::always_inline]] inline std::uint32_t lowest_bit(std::uint64_t& mask) {
    const auto at = static_cast<std::uint32_t>(std::countr_zero(mask));
    mask &= mask - 1;
#if defined(__GNUC__)
    asm("" : "+r"(mask));
#endif
    return at;
}

// Every whole block of 64 from `from` that has a byte after it (each byte's
// next is read with it), its LFs as line ends. `Scan` gives a block's LF
// mask, tells whether one of them is followed by "m", gathers the bad bytes
// and gives the LF-then-"m" mask on asking. Where the processor counts a
// mask's bits at once (`kCountsBits`), four ends are written whatever the
// block holds (a browser's lines average some 35 bytes) and only a block of
// more goes round a loop.
template <bool kCountsBits, class Scan>
[[gnu::always_inline]] inline void split_blocks(const char* b, std::size_t n, std::size_t& from, SplitCursor& c,
                                                Scan& scan) {
    std::size_t i = from;
    std::uint32_t* ends = c.ends;
    std::size_t count = c.count;
    for (; i + 65 <= n; i += 64) {
        if (count + 64 > c.capacity) [[unlikely]] {
            c.count = count;
            grow_room(c);
            ends = c.ends;
        }
        bool media_start = false;
        std::uint64_t lf = scan.block(b + i, media_start);
        if (media_start) [[unlikely]]
            add_media_starts(c.lines, count, lf, scan.lf_then_m(b + i));
        const auto base = static_cast<std::uint32_t>(i);
        if constexpr (kCountsBits) {
            std::uint32_t* out = ends + count;
            const auto k = static_cast<std::size_t>(std::popcount(lf));
            out[0] = base + lowest_bit(lf);
            out[1] = base + lowest_bit(lf);
            out[2] = base + lowest_bit(lf);
            out[3] = base + lowest_bit(lf);
            for (std::size_t j = 4; j < k; ++j) out[j] = base + lowest_bit(lf);
            count += k;
        } else {
            while (lf != 0) ends[count++] = base + lowest_bit(lf);
        }
    }
    from = i;
    c.count = count;
}

#if defined(__x86_64__)
#define HALVERN_AVX2 [[gnu::target("avx2,popcnt,bmi,bmi2")]] inline
// Bad bytes are gathered as: any top bit (a byte at or above 0x80), the
// smallest byte (a NUL), and CRs whose next byte is no LF.
struct Avx2Scan {
    __m256i tops, least, lone_crs;

    HALVERN_AVX2 void start() {
        tops = _mm256_setzero_si256();
        least = _mm256_set1_epi8(static_cast<char>(0xFF));
        lone_crs = _mm256_setzero_si256();
    }
    HALVERN_AVX2 __m256i half(const char* p, __m256i& lf_then_m) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i lf = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'));
        tops = _mm256_or_si256(tops, v);
        least = _mm256_min_epu8(least, v);
        lone_crs = _mm256_or_si256(lone_crs, _mm256_andnot_si256(_mm256_cmpeq_epi8(after, _mm256_set1_epi8('\n')),
                                                                 _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))));
        lf_then_m = _mm256_and_si256(lf, _mm256_cmpeq_epi8(after, _mm256_set1_epi8('m')));
        return lf;
    }
    HALVERN_AVX2 std::uint64_t block(const char* p, bool& media_start) {
        __m256i m0, m1;
        const __m256i lf0 = half(p, m0), lf1 = half(p + 32, m1);
        media_start = !_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1));
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(lf0)) |
               std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lf1))} << 32;
    }
    HALVERN_AVX2 std::uint64_t lf_then_m(const char* p) {
        std::uint64_t out = 0;
        for (int h = 0; h < 2; ++h) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h));
            const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h + 1));
            const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')),
                                                  _mm256_cmpeq_epi8(after, _mm256_set1_epi8('m')));
            out |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(both))} << (32 * h);
        }
        return out;
    }
    HALVERN_AVX2 bool clean() const {
        const __m256i nul = _mm256_cmpeq_epi8(least, _mm256_setzero_si256());
        return _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(tops, nul), lone_crs)) == 0;
    }
};

[[gnu::target("avx2,popcnt,bmi,bmi2")]] bool split_blocks_avx2(const char* b, std::size_t n, std::size_t& i,
                                                              SplitCursor& c) {
    Avx2Scan scan;
    scan.start();
    split_blocks<true>(b, n, i, c, scan);
    return scan.clean();
}
#undef HALVERN_AVX2
#endif

#if defined(__SSE2__)
// The same sixteen bytes at a time.
struct Sse2Scan {
    __m128i tops = _mm_setzero_si128();
    __m128i least = _mm_set1_epi8(static_cast<char>(0xFF));
    __m128i lone_crs = _mm_setzero_si128();

    std::uint64_t block(const char* p, bool& media_start) {
        std::uint64_t lfs = 0;
        __m128i m = _mm_setzero_si128();
        for (int q = 0; q < 4; ++q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q + 1));
            const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
            tops = _mm_or_si128(tops, v);
            least = _mm_min_epu8(least, v);
            lone_crs = _mm_or_si128(lone_crs, _mm_andnot_si128(_mm_cmpeq_epi8(after, _mm_set1_epi8('\n')),
                                                               _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
            m = _mm_or_si128(m, _mm_and_si128(lf, _mm_cmpeq_epi8(after, _mm_set1_epi8('m'))));
            lfs |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(lf))} << (16 * q);
        }
        media_start = _mm_movemask_epi8(m) != 0;
        return lfs;
    }
    std::uint64_t lf_then_m(const char* p) {
        std::uint64_t out = 0;
        for (int q = 0; q < 4; ++q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q + 1));
            const __m128i both =
                _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(after, _mm_set1_epi8('m')));
            out |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(both))} << (16 * q);
        }
        return out;
    }
    [[nodiscard]] bool clean() const {
        const __m128i nul = _mm_cmpeq_epi8(least, _mm_setzero_si128());
        return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(tops, nul), lone_crs)) == 0;
    }
};

bool split_blocks_sse2(const char* b, std::size_t n, std::size_t& i, SplitCursor& c) {
    Sse2Scan scan;
    split_blocks<false>(b, n, i, c, scan);
    return scan.clean();
}
#endif

// The byte at `at`, for the text's tail: false when it is bad.
bool split_byte(const char* b, std::size_t at, std::size_t n, SplitCursor& c) {
    const auto u = static_cast<unsigned char>(b[at]);
    const bool last = at + 1 == n;
    if (u == 0 || u >= 0x80 || (u == '\r' && (last || b[at + 1] != '\n'))) return false;
    if (u != '\n') return true;
    if (c.count == c.capacity) grow_room(c);
    if (!last && b[at + 1] == 'm') add_media_starts(c.lines, c.count, 1, 1);
    c.ends[c.count++] = static_cast<std::uint32_t>(at);
    return true;
}

}  // namespace

bool split_lines(std::string_view text, Lines& out, Blocks blocks) {
    const char* const b = text.data();
    const std::size_t n = text.size();
    if (n >= std::numeric_limits<std::uint32_t>::max()) return false;
    SplitCursor c{out.ends.get(), 0, out.capacity, out};
    bool clean = true;
    std::size_t i = 0;
#if defined(__x86_64__)
    static const bool kAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                              __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    if (kAvx2 && blocks == Blocks::Widest) clean = split_blocks_avx2(b, n, i, c);
#endif
#if defined(__SSE2__)
    if (blocks != Blocks::None) clean = split_blocks_sse2(b, n, i, c) && clean;
#endif
    for (; i < n; ++i) {
        if (!split_byte(b, i, n, c)) return false;
    }
    if (!clean) return false;
    if (n != 0 && b[n - 1] != '\n') {  // the last line, without its LF
        if (c.count == c.capacity) grow_room(c);
        c.ends[c.count++] = static_cast<std::uint32_t>(n);
    }
    out.count = c.count;
    return true;
}

}  // namespace pelago::sdp::pc
