#pragma once
// For tests: a gate that a blocking fake waits at until the test opens it
// (bounded in real time, a guard against a test that hangs). A gate that is
// not shut lets every call through at once.

#include <chrono>
#include <future>

namespace halvern::base::testing {

struct Gate {
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    bool shut = true;

    void wait() const {
        if (shut) (void)gate.wait_for(std::chrono::seconds(20));
    }
    void open() { go.set_value(); }
};

}  // namespace halvern::base::testing
