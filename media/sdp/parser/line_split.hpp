#pragma once
// The fast reader's first pass: a session description's text split into
// lines, and the lines that start a media section.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace pelago::sdp::pc {

// The text's lines as where each ends (its LF, or the text's end for a last
// line without one), and which lines start with "m", so that each section's
// attributes get their room at once. The ends are written into room that
// only grows, without initialising it first.
struct Lines {
    std::unique_ptr<std::uint32_t[]> ends;
    std::size_t capacity = 0;
    std::size_t count = 0;
    std::vector<std::uint32_t> media_starts;  // line indexes

    // Room for at least `n` ends, the first `count` kept.
    void reserve(std::size_t n) {
        if (n <= capacity) return;
        auto bigger = std::make_unique_for_overwrite<std::uint32_t[]>(n);
        std::copy_n(ends.get(), count, bigger.get());
        ends = std::move(bigger);
        capacity = n;
    }
};

// Splits the text at each LF, a CR before it being no part of a line, into
// `out` (whose room is kept). Fails when a NUL, a CR without its LF or a
// byte outside ASCII stands anywhere, or when the text is too long for the
// ends' 32 bits: the grammar reads such a text itself.
//
// `blocks` chooses how the text is read (the result is the same): in the
// widest blocks the processor has, in SSE2's, or byte by byte.
enum class Blocks : std::uint8_t { Widest, Sse2, None };
[[nodiscard]] bool split_lines(std::string_view text, Lines& out, Blocks blocks = Blocks::Widest);

}  // namespace pelago::sdp::pc
