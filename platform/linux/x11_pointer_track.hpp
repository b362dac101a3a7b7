#pragma once
// Where our own injection last put the pointer of one X display, for the
// cursor reader of the same display: after a move of ours the cursor's
// position is known without asking the server for it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace halvern::platform::x11 {

class PointerTrack {
public:
    // The one track of the display named `display` (as the connection
    // names it) in this process.
    static std::shared_ptr<PointerTrack> of(const std::string& display);

    // A move to (x, y) on the root window.
    void set(int x, int y) {
        std::lock_guard lock(mutex_);
        at_ = std::pair{x, y};
        ++moves_;
    }
    // A move whose end is not known here (a relative one).
    void lose() {
        std::lock_guard lock(mutex_);
        at_.reset();
        ++moves_;
    }

    struct Seen {
        std::uint64_t moves = 0;                   // moves told so far
        std::optional<std::pair<int, int>> at;     // where the last one put it, if known
    };
    [[nodiscard]] Seen seen() const {
        std::lock_guard lock(mutex_);
        return {moves_, at_};
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::pair<int, int>> at_;
    std::uint64_t moves_ = 0;
};

}  // namespace halvern::platform::x11
