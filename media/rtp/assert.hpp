#pragma once
// Stops the program on a condition that only a programming error of the
// stack can produce, with the given text.

#include "base/fatal.hpp"

#define PELAGO_ASSERT(cond, text)                                        \
    do {                                                                 \
        if (!(cond)) ::halvern::base::fatal("pelago", text);             \
    } while (0)
