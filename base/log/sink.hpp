#pragma once

#include "base/log/record.hpp"

namespace halvern::log {

// Where records go. `write` may be called from any thread at once.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    virtual void flush() {}
};

}  // namespace halvern::log
