#pragma once
// Desktop notifications: one shown and its daemon's answer waited for
// (the Notify call on the session bus, on the calling thread). The caller
// decides the identity: the application's name and the `desktop-entry`
// hint of a registered desktop entry, or neither. The scripted form
// records what it was given, fails as told, and can hold a call until it is
// let go.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halvern::platform::shell {

struct Notification {
    std::string summary;  // plain text
    std::string body;     // the daemon reads markup: escaped by the caller
    // The identity: the application's name and its desktop entry; none:
    // the process's own name and no entry.
    std::optional<std::string> app_name;
    std::optional<std::string> desktop_entry;
    bool suppress_sound = true;
    friend bool operator==(const Notification&, const Notification&) = default;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Blocks until the daemon has taken the notification or refused it.
    [[nodiscard]] virtual base::Result<void> show(const Notification& notification) = 0;
};

// The session bus's notification daemon.
[[nodiscard]] Notifier& desktop_notifier();

class SimNotifier final : public Notifier {
public:
    base::Result<void> show(const Notification& notification) override;

    // What was shown, in order (refused ones too).
    [[nodiscard]] std::vector<Notification> shown() const;
    // The next calls fail with these in turn (an empty text: that call works).
    void fail_next(std::vector<std::string> errors);
    // While held, every call waits in `show` until `release`.
    void hold();
    void release();
    // How many calls wait in `show` now.
    [[nodiscard]] std::size_t waiting() const;
    // Waits (real time, bounded) until `count` calls wait in `show`.
    bool wait_for_waiting(std::size_t count) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Notification> shown_;
    std::vector<std::string> failures_;
    bool held_ = false;
    std::size_t waiting_ = 0;
};

}  // namespace halvern::platform::shell
