#pragma once
// A call on the main thread from an OS thread of ours that waits for its
// answer: the window and tray calls of the tray watcher and the pairing
// prompt. The wait is bounded, so that a stuck event loop leaves the caller
// with an error rather than stuck too; work that runs after its caller gave
// up is still run, and its answer dropped.

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "app/src/ground/main_thread/errands.hpp"
#include "base/error.hpp"

namespace halvern::app::main_thread {

// How long a blocking call waits for the main thread.
inline constexpr std::chrono::seconds kMainThreadWait{5};

// Runs work at once on the calling thread: for tests that are the main thread.
[[nodiscard]] inline Poster inline_poster() {
    return [](std::function<void()> work) -> base::Result<void> {
        work();
        return {};
    };
}

template <class T>
base::Result<T> call_on_main_thread(const Poster& post, std::function<base::Result<T>()> work,
                                    std::chrono::milliseconds limit = kMainThreadWait) {
    auto answer = std::make_shared<std::promise<base::Result<T>>>();
    auto future = answer->get_future();
    auto posted = post([answer, work = std::move(work)] { answer->set_value(work()); });
    if (!posted) return std::unexpected(posted.error().context("not handed to the main thread"));
    if (future.wait_for(limit) != std::future_status::ready) {
        return base::fail(fmt::format("the main thread did not answer within {} ms", limit.count()));
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return base::fail("the main thread dropped the call unrun");
    }
}

}  // namespace halvern::app::main_thread
