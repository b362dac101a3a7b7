/*
 * Runs the game capture loop on a thread of its own and lets the owner start it, hold or release
 * its frames, ask whether it still runs, and stop it. start() builds the frame gate and the thread
 * record and shares both with the thread; hold() then acts through the gate and wakes the thread
 * so that the loop steps early. The flags and the exception in the record are written under its
 * mutex. Both stop() and status() can take the record out and join the thread, so the end of a run
 * is reported once.
 */
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "core/session/game/game_capture.hpp"

namespace halvern::core::game {

// The pointer must not be null, as rethrowing a null one is undefined; both callers test it first.
std::string panic_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "a panic with no message";
    }
}

struct GameCapturer::Thread {
    std::mutex mutex;
    std::condition_variable unparked;
    bool stop = false;
    bool wake = false;
    bool finished = false;
    std::exception_ptr failure;
    std::thread thread;

    // Sets the flag under the mutex, so a thread that has checked its wait condition but is not
    // yet asleep cannot miss the notify.
    void unpark() {
        {
            std::lock_guard lock(mutex);
            wake = true;
        }
        unparked.notify_all();
    }
};

GameCapturer::GameCapturer(std::optional<config::GameBinding> game, std::shared_ptr<capture::GameStatus> status,
                           GameCaptureParts parts)
    : game_(std::move(game)), status_(std::move(status)), parts_(std::move(parts)) {}

GameCapturer::~GameCapturer() { stop(); }

base::Result<void> GameCapturer::start(capture::CaptureSender frames, capture::ControlsHandle controls) {
    // start() moves the finder and the starter out of parts_, so a second call finds them null,
    // even when the first one failed to spawn its thread.
    if (!parts_.finder || !parts_.starter) return base::fail("a game capturer is started once");
    auto gate = std::make_shared<FrameGate>(std::move(frames));
    auto thread = std::make_shared<Thread>();
    auto body = [thread, gate, controls = std::move(controls), game = game_, status = status_,
                 finder = std::shared_ptr<capture::GameWindowFinder>(std::move(parts_.finder)),
                 starter = std::shared_ptr<capture::WindowCaptureStarter>(std::move(parts_.starter)),
                 clock = parts_.clock]() {
        base::set_current_thread_name("game-capture");
        GameCaptureLoop loop(game, status, gate, controls, *finder, *starter, *clock);
        try {
            HLOG_DEBUG(kCaptureTarget, "game capture started: black frames until the game's window is found and shown",
                       {"binding", game ? fmt::format("{} (exe {}, class {})", capture::game_display_name(*game),
                                                      game->exe_path, game->window_class)
                                        : std::string("none")},
                       {"poll_ms", 250});
            for (;;) {
                {
                    std::lock_guard lock(thread->mutex);
                    if (thread->stop) break;
                    // Cleared before the step, not after it: an unpark() that comes during the
                    // step leaves the flag set, and the wait below then ends at once.
                    thread->wake = false;
                }
                if (loop.consumer_gone()) break;
                base::Instant next = loop.step(clock->now());
                std::unique_lock lock(thread->mutex);
                auto left = next - clock->now();
                // A step that ran past its own next due time skips the wait and goes round again.
                if (left > base::Duration::zero()) {
                    thread->unparked.wait_for(lock, left, [&] { return thread->wake || thread->stop; });
                }
            }
            // Both breaks lead here, so the reason is asked for anew; a consumer that is gone
            // takes precedence over a stop.
            std::string_view reason = loop.consumer_gone() ? "the frame consumer is gone" : "stopped";
            loop.finish(reason);
            HLOG_DEBUG(kCaptureTarget, log::format("game capture finished: {}", reason),
                       {"state", capture::state_name(loop.state())});
        } catch (...) {
            // An exception skips finish(), so the gate is closed here before the failure is
            // recorded.
            gate->close();
            std::lock_guard lock(thread->mutex);
            thread->failure = std::current_exception();
        }
        std::lock_guard lock(thread->mutex);
        // Set last on both paths, so status() can join as soon as it reads true without blocking
        // for long.
        thread->finished = true;
    };
    try {
        thread->thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return base::fail(fmt::format("spawn the game capture thread: {}", base::Error(e.code()).display()));
    }
    // Reached only once the thread was spawned; after a failed start thread_ stays null, and
    // status() and hold() refuse.
    gate_ = std::move(gate);
    thread_ = std::move(thread);
    return {};
}

void GameCapturer::stop() {
    // Emptying thread_ first makes a repeated call do nothing, as when the destructor follows an
    // explicit stop().
    auto thread = std::move(thread_);
    if (!thread) return;
    {
        std::lock_guard lock(thread->mutex);
        thread->stop = true;
    }
    thread->unpark();
    if (thread->thread.joinable()) thread->thread.join();
    // Needs no lock, since the join has ended the only writer.
    if (thread->failure) {
        HLOG_WARN(kCaptureTarget, log::format("game capture thread had panicked: {}", panic_text(thread->failure)));
    } else {
        HLOG_DEBUG(kCaptureTarget, "game capture stopped");
    }
}

base::Result<void> GameCapturer::status() {
    if (!thread_) return base::fail("game capture is not running");
    {
        std::lock_guard lock(thread_->mutex);
        if (!thread_->finished) return {};
    }
    // A stop() would have emptied thread_, so an end seen here was not asked for and is an error
    // even without an exception. Later calls report that capture is not running.
    auto thread = std::move(thread_);
    if (thread->thread.joinable()) thread->thread.join();
    if (thread->failure) return base::fail(fmt::format("the game capture thread panicked: {}", panic_text(thread->failure)));
    return base::fail("the game capture thread ended without being stopped");
}

bool GameCapturer::hold(bool held) {
    auto refuse = [&](std::string_view why) {
        HLOG_DEBUG(kCaptureTarget, std::string(why), {"held", held});
        return false;
    };
    if (!thread_) return refuse("game capture: hold refused: its thread is not running");
    {
        std::lock_guard lock(thread_->mutex);
        if (thread_->finished) return refuse("game capture: hold refused: its thread has ended");
    }
    if (!gate_) return refuse("game capture: hold refused: no frame gate");
    // False means the gate was already in the state asked for; that is logged, and the call still
    // counts as accepted.
    if (!gate_->set_hold(held, parts_.clock->now())) {
        HLOG_DEBUG(kCaptureTarget,
                   fmt::format("game capture: {}", held ? "hold asked while already held; nothing changes"
                                                        : "release asked with no hold in force; nothing changes"),
                   {"held", held});
    }
    thread_->unpark();
    return true;
}

}  // namespace halvern::core::game
