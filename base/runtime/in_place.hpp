#pragma once
// Blocking calls made from tasks, and the runtime a thread runs tasks of.
//
//   auto value = rt::block_in_place([&] { return driver.call(); });  // may block long
//   if (auto here = rt::runtime_here()) rt::spawn(here->executor, "watch", watch(...));

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"

namespace halvern::base::rt {

// The runtime whose tasks the calling thread runs: a worker of a Runtime, or
// the test thread while it drives a ManualRuntime. Work that wants a task of
// its own started beside the caller (a watch over a thread it started) asks
// here, and does without when the answer is empty.
struct RuntimeHere {
    Executor executor;
    Timers* timers = nullptr;
};
[[nodiscard]] std::optional<RuntimeHere> runtime_here();

// Sets `runtime_here` for the calling thread while it lives (the runtimes do
// this for their threads).
class ScopedRuntimeHere {
public:
    explicit ScopedRuntimeHere(std::optional<RuntimeHere> here);
    ~ScopedRuntimeHere();
    ScopedRuntimeHere(const ScopedRuntimeHere&) = delete;
    ScopedRuntimeHere& operator=(const ScopedRuntimeHere&) = delete;

private:
    std::optional<RuntimeHere> previous_;
};

// Runs `call`, which may block for long. On a worker of a Runtime the
// worker's other work moves to a spare thread for as long as the call runs,
// so the runtime keeps its workers; anywhere else `call` is simply called.
void block_in_place(const std::function<void()>& call);

template <class F, class R = std::invoke_result_t<F&>>
    requires(!std::is_void_v<R>)
R block_in_place(F&& call) {
    std::optional<R> out;
    block_in_place(std::function<void()>([&] { out.emplace(call()); }));
    return std::move(*out);
}

}  // namespace halvern::base::rt
