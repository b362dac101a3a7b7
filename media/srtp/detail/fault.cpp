/*
 * Reports a fault in the log and on stderr, then ends the process.
 */
#include "media/srtp/detail/fault.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log/log.hpp"

namespace pelago::srtp::detail {

void fault(std::string_view text) {
    HLOG_ERROR("pelago::rtp_::srtp", std::string(text));
    // Needed before abort(), which runs no destructors.
    halvern::log::flush();
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace pelago::srtp::detail
