/*
 * Logs the text as an error, flushes the log before the process ends, repeats it on stderr and
 * aborts.
 */
#include "media/bwe/detail/fault.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log/log.hpp"

namespace pelago::bwe::detail {

void fault(std::string_view text) {
    HLOG_ERROR("pelago::bwe_", std::string(text));
    halvern::log::flush();
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace pelago::bwe::detail
