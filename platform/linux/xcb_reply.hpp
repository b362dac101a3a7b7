#pragma once
// XCB's replies and errors are malloc'd: they are freed with free.

#include <cstdlib>

namespace halvern::platform::x11 {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

}  // namespace halvern::platform::x11
