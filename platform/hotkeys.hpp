#pragma once
// Global hotkeys and a timer for one thread that has no window: what the
// owner's hotkey thread waits on. The thread opens its queue, registers
// combinations on it, and takes one message at a time; any thread may post
// to a queue by its id, and a post to a queue that is gone fails.
//
// Over X11 the queue has its own connection: a combination is a key grab on
// the root window (the key that carries the virtual key's keysym in the
// current XKB group, once for each Num Lock and Caps Lock state, all or
// none), a refused grab is Windows' "hotkey already registered" error, auto
// repeat is detectable so a key held down is one press, and the posted
// messages and the timer are an eventfd and a timerfd polled with the X
// connection. The scripted queue is driven by the test.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include <expected>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace halvern::platform::hotkeys {

// The modifier bits of a registration.
inline constexpr std::uint32_t kModAlt = 0x1;
inline constexpr std::uint32_t kModControl = 0x2;
inline constexpr std::uint32_t kModShift = 0x4;
inline constexpr std::uint32_t kModWin = 0x8;
inline constexpr std::uint32_t kModNoRepeat = 0x4000;

// Windows' error for a combination that another program holds.
inline constexpr std::uint32_t kErrorHotkeyAlreadyRegistered = 1409;

// A failed call: the system's error code (0 when it gave none) and its text.
struct SystemError {
    std::uint32_t code = 0;
    std::string text;
};

// One message taken from the queue.
struct QueueMessage {
    enum class Kind { Hotkey, Timer, Apply, Quit, Failure };
    Kind kind = Kind::Quit;
    std::uint32_t id = 0;   // the hotkey id, or the timer id
    std::string error;      // Failure: why the wait failed
};

class HotkeyQueue {
public:
    virtual ~HotkeyQueue() = default;
    // The id other threads post to; never 0.
    [[nodiscard]] virtual std::uint32_t thread_id() const = 0;
    [[nodiscard]] virtual std::expected<void, SystemError> register_hotkey(std::uint32_t id, std::uint32_t modifiers,
                                                                           std::uint16_t virtual_key) = 0;
    [[nodiscard]] virtual std::expected<void, SystemError> unregister_hotkey(std::uint32_t id) = 0;
    // A timer that fires every `period` until killed; its id, never 0.
    [[nodiscard]] virtual std::expected<std::uint32_t, SystemError> set_timer(std::chrono::milliseconds period) = 0;
    [[nodiscard]] virtual std::expected<void, SystemError> kill_timer(std::uint32_t id) = 0;
    // Waits for the next message.
    [[nodiscard]] virtual QueueMessage get() = 0;
};

enum class PostKind { Apply, Quit };
// Hands a message to the queue of `thread_id`; fails once that queue is gone.
[[nodiscard]] std::expected<void, SystemError> post_to_thread(std::uint32_t thread_id, PostKind kind);

// What a queue takes from other threads; each queue files itself under its
// id while it lives, so posts find it.
class PostTarget {
public:
    virtual ~PostTarget() = default;
    virtual void post(PostKind kind) = 0;
};
// Files `target` under a new id (never 0) and gives the id.
[[nodiscard]] std::uint32_t file_post_target(std::weak_ptr<PostTarget> target);
void unfile_post_target(std::uint32_t thread_id);

// The X server's queue for the calling thread ($DISPLAY when `display` is empty).
[[nodiscard]] base::Result<std::unique_ptr<HotkeyQueue>> open_x11_hotkey_queue(const std::string& display = "");

// The scripted desk a test drives: what is registered, what the desk
// refuses, the timers, and the messages waiting. Every member is read and
// changed under `mutex`.
struct SimHotkeyDesk {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint16_t>> registered;  // id -> (modifiers, vk)
    std::set<std::pair<std::uint32_t, std::uint16_t>> held_elsewhere;             // (modifiers without NoRepeat, vk)
    std::vector<std::chrono::milliseconds> timers_set;
    std::set<std::uint32_t> timers_running;
    std::uint32_t next_timer = 1;
    bool timer_fails = false;
    bool kill_fails = false;
    bool unregister_fails = false;
    std::deque<QueueMessage> waiting;
    bool blocked = false;        // the thread waits in `get` with nothing left
    std::uint64_t taken = 0;     // messages handed to the thread
    std::uint32_t thread_id = 0; // the queue's id, once opened

    // Queues a message for the thread.
    void push(QueueMessage message);
    // Waits until the thread waits with nothing left to take.
    void wait_idle();
};

// A queue over `desk`; posts land on the desk's `waiting`.
[[nodiscard]] std::unique_ptr<HotkeyQueue> open_sim_hotkey_queue(std::shared_ptr<SimHotkeyDesk> desk);

}  // namespace halvern::platform::hotkeys
