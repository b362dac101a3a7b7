#pragma once
// The game capturer of a session in game mode: one thread, "game-capture",
// that finds the bound game's window, captures it while it is shown, sends
// black frames whenever no window capture can deliver, honours the
// background hold and resends the capture's retained frame after one.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/time.hpp"
#include "capture/capturer/capturer.hpp"
#include "capture/capturer/game_status.hpp"
#include "capture/game/finder.hpp"
#include "capture/game/frame_gate.hpp"
#include "capture/game/window_capture.hpp"
#include "core/session/game/binding.hpp"

namespace halvern::core::game {

using capture::FrameGate;

// The log target of the game capturer: its thread and its start and stop.
inline constexpr std::string_view kCaptureTarget = "halvern_capture::game";

inline constexpr auto kFinderEvery = std::chrono::milliseconds(250);
inline constexpr auto kBlackEvery = std::chrono::milliseconds(500);
inline constexpr auto kFirstFrameWatchdog = std::chrono::seconds(3);
inline constexpr auto kResendAfter = std::chrono::milliseconds(300);
inline constexpr auto kResendRetry = std::chrono::milliseconds(100);
inline constexpr auto kResendBudget = std::chrono::milliseconds(2000);
inline constexpr std::uint32_t kResendTries = 8;
inline constexpr auto kPauseFirst = std::chrono::seconds(1);
inline constexpr auto kPauseMost = std::chrono::seconds(10);
inline constexpr auto kRunWell = std::chrono::seconds(10);

// The size of a black frame: the game's last known picture size (1280 x 720
// when none), under the height bound, both sides even.
[[nodiscard]] capture::FrameSize black_frame_size(std::optional<capture::FrameSize> known, std::uint32_t bound);

// One step after another of the loop; the thread parks between them.
class GameCaptureLoop {
public:
    GameCaptureLoop(std::optional<config::GameBinding> game, std::shared_ptr<capture::GameStatus> status,
                    std::shared_ptr<FrameGate> gate, capture::ControlsHandle controls,
                    capture::GameWindowFinder& finder, capture::WindowCaptureStarter& starter, const base::Clock& clock);

    // Runs one step at `now`; gives the time of the next.
    base::Instant step(base::Instant now);
    // The thread's end: stops the live capture with `reason`, closes the gate.
    void finish(std::string_view reason);

    [[nodiscard]] bool consumer_gone() const { return consumer_gone_; }
    [[nodiscard]] std::optional<GameWindowState> state() const { return memory_.state; }
    [[nodiscard]] bool capturing() const { return live_.has_value(); }
    [[nodiscard]] base::Duration retry_pause() const { return pause_; }

private:
    struct Live {
        std::unique_ptr<capture::LiveWindowCapture> capture;
        WindowHandle hwnd = 0;
        std::uint32_t pid = 0;
        std::uint64_t generation = 0;
        base::Instant start{};
        base::Instant watch_from{};
    };
    struct Black {
        std::string reason;
        base::Instant start{};
        std::uint64_t sent = 0;
    };
    struct Hold {
        std::uint64_t epoch = 0;
        base::Instant start{};
    };
    struct Recovery {
        base::Instant release{};
        std::uint64_t epoch = 0;
        std::uint64_t generation = 0;
        std::uint64_t delivered_at_release = 0;
        base::Duration held{};
        std::optional<base::Instant> first_try;
        std::optional<base::Instant> next_try;
        std::uint32_t tries = 0;
    };

    void finder_pass(base::Instant now);
    void live_checks(base::Instant now);
    void black_frame(base::Instant now);
    void start_capture(base::Instant now, const WindowFacts& window);
    void stop_live_capture(std::string_view reason);
    void start_black_frames(base::Instant now, std::string reason);
    void stop_black_frames(std::string_view message);
    void arm_retry_wait(base::Instant now);
    void update_window_geometry(WindowHandle window);
    void resend_retained_frame(base::Instant now);
    [[nodiscard]] std::optional<std::string_view> first_frame_watchdog_verdict(std::uint64_t generation,
                                                                               std::uint64_t epoch);

    std::optional<config::GameBinding> game_;
    std::shared_ptr<capture::GameStatus> status_;
    std::shared_ptr<FrameGate> gate_;
    capture::ControlsHandle controls_;
    capture::GameWindowFinder& finder_;
    capture::WindowCaptureStarter& starter_;
    const base::Clock& clock_;

    BindingMemory memory_;
    bool list_unreadable_ = false;
    bool geometry_unreadable_ = false;
    std::optional<Black> black_;
    std::optional<base::Instant> next_black_;
    base::Duration pause_ = kPauseFirst;
    std::optional<base::Instant> next_start_try_;
    std::optional<base::Instant> next_finder_;
    std::optional<Hold> hold_;
    std::uint64_t last_epoch_ = 0;
    std::optional<Recovery> recovery_;
    std::optional<Live> live_;
    bool consumer_gone_ = false;
};

struct GameCaptureParts {
    std::unique_ptr<capture::GameWindowFinder> finder;
    std::unique_ptr<capture::WindowCaptureStarter> starter;
    const base::Clock* clock = &base::system_clock();
};

class GameCapturer final : public capture::Capturer {
public:
    GameCapturer(std::optional<config::GameBinding> game, std::shared_ptr<capture::GameStatus> status,
                 GameCaptureParts parts);
    ~GameCapturer() override;

    [[nodiscard]] base::Result<void> start(capture::CaptureSender frames, capture::ControlsHandle controls) override;
    void stop() override;
    [[nodiscard]] base::Result<void> status() override;
    bool hold(bool held) override;

private:
    struct Thread;
    std::optional<config::GameBinding> game_;
    std::shared_ptr<capture::GameStatus> status_;
    GameCaptureParts parts_;
    std::shared_ptr<FrameGate> gate_;
    std::shared_ptr<Thread> thread_;
};

// The text of an exception that ended a thread.
[[nodiscard]] std::string panic_text(const std::exception_ptr& failure);

}  // namespace halvern::core::game
