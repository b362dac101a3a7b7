/*
 * Prints the text to stderr, flushes it, then aborts the process.
 */
#include "media/rtp/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace pelago::detail {

void fail_assertion(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    std::abort();
}

}  // namespace pelago::detail
