#pragma once
// The one clipboard service of the process. Behind it runs one OS thread,
// "clipboard", started by the first operation and living until the process
// ends; every clipboard access happens there, handed over as a request with
// a reply of its own and waited for with a deadline.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/runtime/broadcast.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/thread.hpp"
#include "clipboard/text_access.hpp"

namespace halvern::clipboard {

using ChangeReceiver = base::rt::BroadcastReceiver<std::uint32_t>;

class ClipboardService {
public:
    virtual ~ClipboardService() = default;
    // Notifications of every change after this call, or the start error text.
    virtual std::expected<ChangeReceiver, std::string> subscribe_changes() = 0;
    // Blocking.
    virtual std::expected<ClipboardContent, ClipboardError> read_text() = 0;
    // Blocking; gives the clipboard's sequence number after the write.
    virtual std::expected<std::uint32_t, ClipboardError> write_text(std::string_view text) = 0;
};

inline constexpr const char* kThreadName = "clipboard";
inline constexpr std::size_t kChangeCapacity = 16;
inline constexpr base::Duration kStartDeadline = std::chrono::seconds(5);
inline constexpr base::Duration kAnswerDeadline = std::chrono::seconds(5);

struct ClipboardRequest {
    struct Read {
        base::rt::OneshotSender<std::expected<ClipboardContent, ClipboardError>> reply;
    };
    struct Write {
        std::u16string units;  // ending with one NUL unit
        base::rt::OneshotSender<std::expected<std::uint32_t, ClipboardError>> reply;
    };
    std::variant<Read, Write> what;
    // Past it the caller has given up: the request is skipped, so that a
    // write its caller reported as failed never lands later.
    base::Instant deadline;
};

struct ClipboardThreadHandle {
    base::rt::Sender<ClipboardRequest> requests;
    base::rt::Broadcast<std::uint32_t> changes;
};

class ClipboardThreadService final : public ClipboardService {
public:
    // Unstarted: no thread, no window until the first operation.
    explicit ClipboardThreadService(std::shared_ptr<platform::ClipboardSystem> system,
                                    base::rt::Timers& timers = base::rt::system_timers(),
                                    base::ThreadStarter starter = base::detached_thread_starter());

    std::expected<ChangeReceiver, std::string> subscribe_changes() override;
    std::expected<ClipboardContent, ClipboardError> read_text() override;
    std::expected<std::uint32_t, ClipboardError> write_text(std::string_view text) override;

private:
    // The started handle or the start error text, set once.
    using Started = std::variant<ClipboardThreadHandle, std::string>;
    const Started& ensure_started();
    Started start_clipboard_thread();
    template <class T, class Make>
    std::expected<T, ClipboardError> request(Make make);

    std::shared_ptr<platform::ClipboardSystem> system_;
    base::rt::Timers& timers_;
    base::ThreadStarter starter_;
    std::mutex start_mutex_;
    std::optional<Started> started_;
};

// What the thread runs (public for tests that drive it on a thread of their own).
void clipboard_thread_main(std::shared_ptr<platform::ClipboardSystem> system, base::rt::Timers& timers,
                           base::rt::Receiver<ClipboardRequest> requests, base::rt::Broadcast<std::uint32_t> changes,
                           base::rt::OneshotSender<std::expected<void, std::string>> report);

}  // namespace halvern::clipboard
