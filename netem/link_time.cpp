/*
 * Builds durations, adds and subtracts them, and turns them into text for the emulated link. The
 * functions return a pair whose nanos stay below one second, which the field-by-field comparison
 * relies on, and the arithmetic carries or borrows at most one second to keep that.
 */
#include "netem/link_time.hpp"

#include <cmath>

#include <fmt/format.h>

namespace halvern::netem {

Duration Duration::from_secs_f64(double secs) {
    // Written as a negation so that NaN, which fails the comparison, takes this exit too.
    if (!(secs > 0.0)) return {};
    // 2^64 seconds and above do not fit.
    if (secs >= 18446744073709551616.0) return max();
    double whole = std::floor(secs);
    // Exact: the fraction of a double is representable, and its product
    // with 1e9 is rounded once; nearbyint then rounds ties to even.
    double ns = std::nearbyint((secs - whole) * 1e9);
    auto s = static_cast<std::uint64_t>(whole);
    // Rounding can lift the fraction to a full second: 1.9999999996 leaves 999,999,999.6 ns, which
    // rounds to 1e9 and becomes {2, 0}.
    if (ns >= 1e9) {
        if (s == std::numeric_limits<std::uint64_t>::max()) return max();
        return {s + 1, 0};
    }
    return {s, static_cast<std::uint32_t>(ns)};
}

Duration Duration::from_chrono(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return {};
    return from_nanos(static_cast<std::uint64_t>(d.count()));
}

Duration saturating_add(Duration a, Duration b) {
    std::uint64_t secs = 0;
    if (__builtin_add_overflow(a.secs, b.secs, &secs)) return Duration::max();
    // Two values below 1e9 sum to less than 2e9, so 32 bits hold them and one carry is enough.
    std::uint32_t nanos = a.nanos + b.nanos;
    if (nanos >= Duration::kNanosPerSec) {
        nanos -= Duration::kNanosPerSec;
        if (__builtin_add_overflow(secs, std::uint64_t{1}, &secs)) return Duration::max();
    }
    return {secs, nanos};
}

Duration saturating_sub(Duration a, Duration b) {
    if (a <= b) return {};
    std::uint64_t secs = a.secs - b.secs;
    std::uint32_t nanos = 0;
    if (a.nanos >= b.nanos) {
        nanos = a.nanos - b.nanos;
    } else {
        // Past the check above a is larger, so with fewer nanos it must have more secs, and the
        // borrow cannot wrap.
        secs -= 1;
        nanos = a.nanos + Duration::kNanosPerSec - b.nanos;
    }
    return {secs, nanos};
}

namespace {

// "whole[.fraction]unit" with the fraction's trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint32_t fraction, int digits, const char* unit) {
    std::string out = fmt::format("{}", whole);
    if (fraction != 0) {
        // Padded to full width so that leading zeros survive: 2 s and 1 ns gives 000000001, hence
        // 2.000000001s.
        std::string frac = fmt::format("{:0{}}", fraction, digits);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    out += unit;
    return out;
}

}  // namespace

std::string duration_text(Duration d) {
    if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
    if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
    if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "µs");
    return fmt::format("{}ns", d.nanos);
}

}  // namespace halvern::netem
