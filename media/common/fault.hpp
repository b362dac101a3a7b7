#pragma once
// A condition only a fault of this program can reach: the text is logged at
// error level under the module's target, written to stderr, and the program
// stops. Each module that stops this way has its `detail::fault` here, so a
// call reads `detail::fault("...")` and the target is written once.

#include <string_view>

#include "base/fatal.hpp"

namespace pelago {

class Fault {
public:
    constexpr explicit Fault(std::string_view target) : target_(target) {}
    [[noreturn]] void operator()(std::string_view text) const { halvern::base::fatal(target_, text); }

private:
    std::string_view target_;
};

namespace rtcp::detail {
inline constexpr Fault fault{"pelago::rtp_::rtcp"};
}
namespace srtp::detail {
inline constexpr Fault fault{"pelago::rtp_::srtp"};
}
namespace bwe::detail {
inline constexpr Fault fault{"pelago::bwe_"};
}

}  // namespace pelago
