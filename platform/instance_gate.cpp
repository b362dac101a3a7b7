#include "platform/instance_gate.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace halvern::platform {

namespace {

struct Gate {
    std::mutex mutex;
    bool held = false;
    std::vector<std::function<base::Result<void>()>> waiting;
};

Gate& gate() {
    static auto* g = new Gate();  // never destroyed: a job may be handed over at exit
    return *g;
}

}  // namespace

void hold_writes_until_instance() {
    std::lock_guard lock(gate().mutex);
    gate().held = true;
}

bool writes_held() {
    std::lock_guard lock(gate().mutex);
    return gate().held;
}

base::Result<void> claim_instance() {
    std::vector<std::function<base::Result<void>()>> jobs;
    {
        std::lock_guard lock(gate().mutex);
        if (!gate().held) return {};
        gate().held = false;
        jobs = std::exchange(gate().waiting, {});
    }
    for (auto& job : jobs) {
        if (auto done = job(); !done) return done;
    }
    return {};
}

base::Result<void> when_the_instance_or_stop(std::function<base::Result<void>()> job) {
    {
        std::lock_guard lock(gate().mutex);
        if (gate().held) {
            gate().waiting.push_back(std::move(job));
            return {};
        }
    }
    return job();
}

void when_the_instance(std::function<void()> job) {
    (void)when_the_instance_or_stop([job = std::move(job)]() -> base::Result<void> {
        job();
        return {};
    });
}

}  // namespace halvern::platform
