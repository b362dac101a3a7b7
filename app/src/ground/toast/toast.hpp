#pragma once
// Toasts: `show_toast` is the one way the program shows one. It never
// blocks and always reports success: the title and body are copied into a
// task of their own on the runtime's blocking pool, which hands the toast
// to the desktop's notification daemon, waits for its answer and only logs
// the outcome. At most eight toasts wait on a daemon that does not answer;
// one more is dropped (a warning for the first of a stall), except a toast
// that must reach the owner (the pairing request's, when its window could
// not show), which waits beside them. Once the daemon answers again, how
// many were dropped is logged.
//
// A development build (an executable in a build output folder
// "target\debug" or "target\release") sends its toasts without the app's
// identity (as Windows PowerShell's), so that they show unregistered.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/shell/notifications.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::base::rt {
class BlockingPool;
}

namespace halvern::app::toast {

inline constexpr std::string_view kToastTarget = "halvern_app_lib::toast";
inline constexpr std::size_t kMostWaiting = 8;

// Under which identity toasts go out.
struct ToastSender {
    enum class Kind { Identifier, PowerShell };
    Kind kind = Kind::Identifier;
    std::string build_dir;  // PowerShell: "debug" or "release"
    friend bool operator==(const ToastSender&, const ToastSender&) = default;
};
// `Identifier`, or `PowerShell { build_dir: "debug" }`.
[[nodiscard]] std::string sender_text(const ToastSender& sender);

// "debug" or "release" when the folder holding the executable ends with
// "\target\debug" or "\target\release" (exact, case-sensitive), else none.
[[nodiscard]] std::optional<std::string> dev_build_folder(std::string_view exe_path);
[[nodiscard]] ToastSender sender_for(std::string_view exe_path);

// Texts escaped for the toast's markup: & < > " ' as entities.
[[nodiscard]] std::string escape_markup(std::string_view text);

// What the toasts of one application go through: managed state of the shell.
struct Toasts {
    base::rt::BlockingPool* pool = nullptr;
    platform::shell::Notifier* notifier = nullptr;
    std::function<base::Result<std::filesystem::path>()> exe_path;
    const base::Clock* clock = &base::system_clock();
    std::atomic<std::size_t> waiting{0};  // toasts queued or being shown
    std::atomic<std::uint64_t> dropped{0};  // since the daemon last answered
};

enum class ToastPriority {
    ordinary,
    // The owner's only sign of something that waits for an answer: never
    // dropped for the daemon's stall.
    never_dropped,
};

// Queues the toast; always succeeds (the toast is queued, not shown).
base::Result<void> show_toast(platform::shell::AppHandle& app, std::string title, std::optional<std::string> body,
                              ToastPriority priority = ToastPriority::ordinary);
// The same with the outlet and the identifier given (the app's reads them).
base::Result<void> show_toast_through(const std::shared_ptr<Toasts>& toasts, std::string app_id, std::string title,
                                      std::optional<std::string> body,
                                      ToastPriority priority = ToastPriority::ordinary);

}  // namespace halvern::app::toast
