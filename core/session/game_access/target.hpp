#pragma once
// What one session captures, and what it is: the session's capture target
// (the primary monitor, or only the game's window) shared by game access,
// the session start, the encode pipeline and the input gate, and its role
// cell read by the own-window guard.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/state/config/settings.hpp"

namespace halvern::core::game_access {

struct Desktop {
    friend bool operator==(const Desktop&, const Desktop&) = default;
};
struct GameWindow {
    config::GameBinding game;
    friend bool operator==(const GameWindow&, const GameWindow&) = default;
};
struct GameWindowUnbound {
    friend bool operator==(const GameWindowUnbound&, const GameWindowUnbound&) = default;
};
using CaptureMode = std::variant<Desktop, GameWindow, GameWindowUnbound>;

[[nodiscard]] std::string describe_capture_mode(const CaptureMode& mode);

class CaptureTarget {
public:
    CaptureTarget(std::string session, CaptureMode mode) : session_(std::move(session)), mode_(std::move(mode)) {}

    [[nodiscard]] const std::string& session() const { return session_; }
    [[nodiscard]] CaptureMode mode() const {
        std::lock_guard lock(mutex_);
        return mode_;
    }
    [[nodiscard]] bool is_desktop() const {
        std::lock_guard lock(mutex_);
        return std::holds_alternative<Desktop>(mode_);
    }
    [[nodiscard]] std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // The mode with the generation it belongs to, read together.
    [[nodiscard]] std::pair<CaptureMode, std::uint64_t> snapshot() const {
        std::lock_guard lock(mutex_);
        return {mode_, generation_.load(std::memory_order_acquire)};
    }
    // Stores a different mode and raises the generation; false when equal.
    bool change_mode(CaptureMode mode) {
        std::lock_guard lock(mutex_);
        if (mode == mode_) return false;
        mode_ = std::move(mode);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }

private:
    const std::string session_;
    mutable std::mutex mutex_;
    CaptureMode mode_;
    std::atomic<std::uint64_t> generation_{0};
};

// The low seven bits: the role's code (0 owner, 1 guest, 2 guest_no_owner,
// 3 unknown); 0x80 when the session holds the owner's key.
using RoleCell = std::atomic<std::uint8_t>;

}  // namespace halvern::core::game_access
