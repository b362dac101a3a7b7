#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log/log.hpp"

namespace halvern::base {

void fatal(std::string_view target, std::string_view text) {
    HLOG_DYN(log::Level::Error, target, std::string(text));
    log::flush();
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace halvern::base
