#pragma once
// Errands on the window thread: a task on a runtime worker has one small
// piece of work run on the main thread (where window calls must run) and
// awaits its answer within a time limit. One errand at most is outstanding
// per call site: while the one an earlier call posted has not run, a new
// call waits for it instead of posting another, so a stuck event loop never
// piles up errands.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/timers.hpp"

namespace halvern::platform::shell {
class AppHandle;
}

namespace halvern::app::main_thread {

// Posts work to the main thread's event loop; fails once the loop ended.
using Poster = std::function<base::Result<void>(std::function<void()>)>;
[[nodiscard]] Poster shell_poster(platform::shell::AppHandle& app);

// One call site's slot: the answer channel of its last errand that timed out.
template <class T>
struct ErrandSlot {
    std::mutex mutex;
    std::optional<base::rt::OneshotReceiver<T>> pending;
};

namespace detail {
void log_waiting_for_last(std::string_view what);
void log_not_posted(std::string_view what, const base::Error& error);
void log_dropped_unrun(std::string_view what);
void log_no_answer(std::string_view what, std::chrono::nanoseconds limit);
}  // namespace detail

// The errand's answer, or none (logged why).
template <class T>
base::rt::Awaitable<std::optional<T>> run_on_main_thread(Poster post, ErrandSlot<T>& slot, std::string what,
                                                          std::chrono::nanoseconds timeout, std::function<T()> errand,
                                                          base::rt::Timers& timers = base::rt::system_timers()) {
    std::optional<base::rt::OneshotReceiver<T>> channel;
    {
        std::lock_guard lock(slot.mutex);
        channel = std::move(slot.pending);
        slot.pending.reset();
    }
    if (channel) {
        auto state = channel->try_recv();
        if (state || state.error() == base::rt::RecvError::closed) {
            channel.reset();  // a late answer, or a dropped errand: post anew
        } else {
            detail::log_waiting_for_last(what);
        }
    }
    if (!channel) {
        auto [tx, rx] = base::rt::oneshot<T>();
        auto sender = std::make_shared<base::rt::OneshotSender<T>>(std::move(tx));
        auto posted = post([sender, errand = std::move(errand)]() mutable { (void)sender->send(errand()); });
        if (!posted) {
            detail::log_not_posted(what, posted.error());
            co_return std::nullopt;
        }
        channel.emplace(std::move(rx));
    }
    auto answer = co_await channel->recv(timers.after(timeout));
    if (answer) co_return std::move(*answer);
    if (answer.error() == base::rt::RecvError::closed) {
        detail::log_dropped_unrun(what);
        co_return std::nullopt;
    }
    detail::log_no_answer(what, timeout);
    {
        std::lock_guard lock(slot.mutex);
        slot.pending = std::move(channel);
    }
    co_return std::nullopt;
}

// Whether the main window is visible: no such window, yes or no, or the
// shell's error text.
struct NoMainWindow {
    friend bool operator==(const NoMainWindow&, const NoMainWindow&) = default;
};
using Visibility = std::variant<NoMainWindow, bool, std::string>;
[[nodiscard]] Visibility main_window_visible(platform::shell::AppHandle& app);

}  // namespace halvern::app::main_thread
