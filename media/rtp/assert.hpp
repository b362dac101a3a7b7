#pragma once
// Stops the program on a condition that only a programming error of the
// stack can produce, with the given text.

namespace pelago::detail {

[[noreturn]] void fail_assertion(const char* text);

}  // namespace pelago::detail

#define PELAGO_ASSERT(cond, text)                                   \
    do {                                                            \
        if (!(cond)) ::pelago::detail::fail_assertion(text);        \
    } while (0)
