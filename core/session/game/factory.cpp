/*
 * Builds the game capturer and puts off opening X11 until the first window query.
 * make_game_capturer fills in the defaults and hands over finder, clock and starter as parts;
 * LazyFinder opens the window system inside its first call and reuses it afterwards.
 */
#include "core/session/game/factory.hpp"

#include <unistd.h>

#include "core/session/game/game_capture.hpp"

namespace halvern::core::game {
namespace {

// Opens the window system on first use, on the game capture thread.
class LazyFinder final : public capture::GameWindowFinder {
public:
    LazyFinder(std::string display, std::uint32_t own_pid) : display_(std::move(display)), own_pid_(own_pid) {}

    base::Result<std::vector<WindowFacts>> find_game_window(const config::GameBinding& game) override {
        if (auto r = open(); !r) return std::unexpected(r.error());
        return finder_->find_game_window(game);
    }
    base::Result<capture::WindowGeometry> game_window_geometry(WindowHandle window) override {
        if (auto r = open(); !r) return std::unexpected(r.error());
        return finder_->game_window_geometry(window);
    }

private:
    base::Result<void> open() {
        // A failed open stores nothing, so the next query tries again.
        if (finder_) return {};
        auto windows = platform::open_x11_windows(display_);
        if (!windows) return std::unexpected(windows.error());
        windows_ = std::move(*windows);
        finder_ = std::make_unique<capture::SystemWindowFinder>(*windows_, own_pid_);
        return {};
    }
    std::string display_;
    std::uint32_t own_pid_;
    // Declared before finder_, so it is destroyed after the finder that was built on it.
    std::unique_ptr<platform::WindowSystem> windows_;
    std::unique_ptr<capture::SystemWindowFinder> finder_;
};

}  // namespace

base::Result<std::unique_ptr<capture::Capturer>> make_game_capturer(capture::GameCaptureTarget target,
                                                                    GameCapturerSystem system) {
    std::uint32_t pid = system.own_pid ? system.own_pid : static_cast<std::uint32_t>(getpid());
    // An empty capture display takes the finder's, so both work on the same one.
    if (system.capture.display.empty()) system.capture.display = system.display;
    GameCaptureParts parts;
    parts.finder = std::make_unique<LazyFinder>(system.display, pid);
    // Read before the next line moves system.capture away.
    parts.clock = system.capture.clock;
    parts.starter = std::make_unique<capture::SystemWindowCaptureStarter>(std::move(system.capture));
    // A target without a status gets a fresh one, so the capturer is given a non-null pointer.
    auto status = target.status ? target.status : std::make_shared<capture::GameStatus>();
    return std::unique_ptr<capture::Capturer>(
        std::make_unique<GameCapturer>(std::move(target.game), std::move(status), std::move(parts)));
}

}  // namespace halvern::core::game
