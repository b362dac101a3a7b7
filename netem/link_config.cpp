/*
 * Checks a link configuration before the link runs it, and renders its parts as text for log
 * events. check_link_config passes through the loss, capacity and time checks in turn and returns
 * the first error, worded with the field's name. The checks establish what the link's arithmetic
 * relies on, namely sorted lists and times that fit the range of link time. real_text supplies the
 * numbers for both the error messages and the loss text.
 */
#include "netem/link_config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/overload.hpp"

namespace halvern::netem {

namespace {

// One datagram's time may stay below this many seconds: far beyond any
// test, and with room left so that link time itself never runs out.
constexpr double kMaxDatagramSecs = 4'611'686'018'427'387'904.0;  // 2^62
// The largest value wire_size can return, in bits, so the rate check covers a datagram of any
// size.
constexpr double kMaxWireBits = 4'294'967'295.0 * 8.0;

base::Result<void> check_probability(double p, std::string_view field) {
    // Written as a negated range test because comparisons with NaN are false: NaN fails the inner
    // test and is refused, which `p < 0.0 || p > 1.0` would let through.
    if (!(p >= 0.0 && p <= 1.0)) {
        return base::fail(fmt::format("{} is not a probability in [0, 1]: {}", field, real_text(p)));
    }
    return {};
}

base::Result<void> check_rate(double kbps, std::string_view field) {
    // NaN needs its own test, since `kbps > 0.0` is false for it and the check below would pass
    // it.
    if (std::isnan(kbps)) return base::fail(fmt::format("{} is not a number", field));
    // Zero and negative rates pass, as they stand for an outage. Among positive ones, 1e-12 kbps
    // is refused (about 3.4e19 s for the largest datagram), while 1e-11 kbps passes with about
    // 3.4e18 s.
    if (kbps > 0.0 && kMaxWireBits / (kbps * 1000.0) >= kMaxDatagramSecs) {
        return base::fail(fmt::format("{} of {} kbps is too small: one datagram would take longer than link time can count",
                                      field, real_text(kbps)));
    }
    return {};
}

base::Result<void> check_loss(const Loss& loss) {
    return std::visit(base::Overload{
                          [](const loss::None&) -> base::Result<void> { return {}; },
                          [](const loss::Bernoulli& b) { return check_probability(b.p, "loss.p"); },
                          [](const loss::GilbertElliott& g) -> base::Result<void> {
                              if (auto r = check_probability(g.p_good_to_bad, "loss.p_good_to_bad"); !r) return r;
                              if (auto r = check_probability(g.p_bad_to_good, "loss.p_bad_to_good"); !r) return r;
                              if (auto r = check_probability(g.loss_good, "loss.loss_good"); !r) return r;
                              return check_probability(g.loss_bad, "loss.loss_bad");
                          },
                      },
                      loss);
}

base::Result<void> check_capacity(const Capacity& capacity) {
    return std::visit(
        base::Overload{
            [](const capacity::Unlimited&) -> base::Result<void> { return {}; },
            [](const capacity::Rate& r) { return check_rate(r.kbps, "capacity.kbps"); },
            [](const capacity::Piecewise& p) -> base::Result<void> {
                // Equal times are allowed and an empty list passes; only a step backwards is
                // refused, because the departure calculation finds its starting point by binary
                // search.
                for (std::size_t i = 0; i < p.points.size(); ++i) {
                    if (auto r = check_rate(p.points[i].kbps, fmt::format("capacity.points[{}].kbps", i)); !r) return r;
                    if (p.points[i].at.as_secs_f64() >= kMaxDatagramSecs) {
                        return base::fail(fmt::format("capacity.points[{}].at leaves the range of link time", i));
                    }
                    if (i > 0 && p.points[i].at < p.points[i - 1].at) {
                        return base::fail(fmt::format("capacity.points[{}].at comes before the point ahead of it", i));
                    }
                }
                return {};
            },
            [](const capacity::Trace& t) -> base::Result<void> {
                // Starts at 1 because each entry is compared with the one before it, so empty and
                // single-entry lists pass. The order matters twice: the link searches the offsets
                // by bisection and takes the last one as the period.
                for (std::size_t i = 1; i < t.opportunities_ms.size(); ++i) {
                    if (t.opportunities_ms[i] < t.opportunities_ms[i - 1]) {
                        return base::fail(
                            fmt::format("capacity.opportunities_ms[{}] comes before the opportunity ahead of it", i));
                    }
                }
                return {};
            },
        },
        capacity);
}

}  // namespace

base::Result<void> check_link_config(const LinkConfig& config) {
    if (auto r = check_loss(config.loss); !r) return r;
    if (auto r = check_capacity(config.capacity); !r) return r;
    // Added as doubles, so two huge durations cannot wrap around to a small sum and slip under the
    // bound.
    if (config.delay.as_secs_f64() + config.jitter.as_secs_f64() >= kMaxDatagramSecs) {
        return base::fail("delay and jitter together leave the range of link time");
    }
    return {};
}

std::string real_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    std::string out;
    // signbit rather than `value < 0`, so that negative zero prints as "-0.0".
    if (std::signbit(value)) out += '-';
    double magnitude = std::fabs(value);
    // Zero is settled here because it would otherwise fall under the 1e-4 threshold and take the
    // exponent form.
    if (magnitude == 0.0) return out + "0.0";
    // Shortest round-trip digits, "d[.ddd]e[+-]x".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    // to_chars writes no terminating zero, so the length has to come from the returned pointer.
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = sci.find('e');
    std::string digits(1, sci[0]);
    // Position 1 holds the decimal point when there is more than one digit: "1.2345e+03" gives the
    // digits "12345".
    if (e > 1) digits.append(sci.substr(2, e - 2));
    // atoi accepts the sign and drops the padding, so "+03" becomes 3 and "-05" becomes -5.
    int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
    if (magnitude < 1e-4 || magnitude >= 1e16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            // Appends from position 1 to the end of digits, not a single character: 0.000025 has
            // the digits "25" and becomes "2.5e-5".
            out.append(digits, 1);
        }
        return out + fmt::format("e{}", exp10);
    }
    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the point
    // The value is below 1, so zeros go between the point and the digits: 0.05 has digit "5" and
    // exponent -2, point is -1, and one zero gives "0.05".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= length) {
        // A whole number, padded with zeros up to the point: 1500 has digits "15" and point 4, so
        // two zeros and ".0" make "1500.0".
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: "12345" with point 4 becomes "1234.5".
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string loss_text(const Loss& loss) {
    return std::visit(base::Overload{
                          [](const loss::None&) -> std::string { return "None"; },
                          [](const loss::Bernoulli& b) { return fmt::format("Bernoulli {{ p: {} }}", real_text(b.p)); },
                          [](const loss::GilbertElliott& g) {
                              // Doubled braces are fmt's escape for literal ones.
                              return fmt::format(
                                  "GilbertElliott {{ p_good_to_bad: {}, p_bad_to_good: {}, loss_good: {}, loss_bad: {} }}",
                                  real_text(g.p_good_to_bad), real_text(g.p_bad_to_good), real_text(g.loss_good),
                                  real_text(g.loss_bad));
                          },
                      },
                      loss);
}

std::string capacity_text(const Capacity& capacity) {
    // Rates are rounded to whole kbps for reading, so 0.4 kbps prints as "0 kbps", and two
    // different configurations can print alike.
    return std::visit(
        base::Overload{
            [](const capacity::Unlimited&) -> std::string { return "unlimited"; },
            [](const capacity::Rate& r) { return fmt::format("{:.0f} kbps", r.kbps); },
            [](const capacity::Piecewise& p) {
                std::string points;
                for (const auto& point : p.points) {
                    if (!points.empty()) points += ',';
                    points += fmt::format("{:.1f}s:{:.0f}", point.at.as_secs_f64(), point.kbps);
                }
                return fmt::format("piecewise[{}]", points);
            },
            [](const capacity::Trace& t) {
                const std::uint64_t n = t.opportunities_ms.size();
                const std::uint64_t period = n == 0 ? 0 : t.opportunities_ms.back();
                // Bits per millisecond equal kilobits per second, so no further scaling is needed:
                // 2 opportunities of 1500 bytes in 20 ms give 1500 * 2 * 8 / 20 = 1200 kbps. An
                // empty list or a zero period gives 0 instead of a division by zero.
                double mean = n == 0 || period == 0
                                  ? 0.0
                                  : static_cast<double>(t.bytes_per_opportunity) * static_cast<double>(n) * 8.0 /
                                        static_cast<double>(period);
                return fmt::format("trace[{} opp / {} ms, mean {:.0f} kbps]", n, period, mean);
            },
        },
        capacity);
}

std::string queue_text(const Queue& queue) {
    return std::visit(base::Overload{
                          [](const queue::Unlimited&) -> std::string { return "Unlimited"; },
                          [](const queue::Bytes& b) { return fmt::format("Bytes({})", b.limit); },
                          [](const queue::Delay& d) { return fmt::format("Delay({})", duration_text(d.limit)); },
                      },
                      queue);
}

std::string loss_at_text(LossAt at) {
    return at == LossAt::Arrival ? "Arrival" : "Departure";
}

}  // namespace halvern::netem
