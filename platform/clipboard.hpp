#pragma once
// The PC's clipboard as one dedicated thread sees it: a hidden window that
// hears clipboard changes and wake-ups in one message queue, and an
// open/read/replace/close bracket around the clipboard's Unicode text. Every
// call but `post_wake` is made from that one thread.
//
// `sim_clipboard` (sim/) is scripted for tests: holders, failing steps,
// other formats, messages held back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace halvern::platform {

// What the thread's message queue gave.
struct ClipboardMessage {
    enum class Kind : std::uint8_t {
        changed,  // the clipboard's content changed
        wake,     // `post_wake` was called
        other,    // anything else the window system sent
        ended,    // the loop must end; `result` says how (0 or -1)
    };
    Kind kind = Kind::other;
    int result = 0;
};

// The clipboard's text block while the clipboard is open: its size in bytes
// and its UTF-16 units (size / 2 of them, not necessarily terminated). A null
// `units` means the block could not be locked.
struct ClipboardBlock {
    std::size_t size_bytes = 0;
    const char16_t* units = nullptr;
};

// Failures carry the platform error text of the failing step.
using ClipboardStep = std::expected<void, std::string>;

class ClipboardSystem {
public:
    virtual ~ClipboardSystem() = default;

    // The thread's hidden window, then its place among the change listeners.
    virtual ClipboardStep create_window() = 0;
    virtual ClipboardStep add_listener() = 0;
    // Waits for the next message.
    virtual ClipboardMessage next_message() = 0;
    // Queues a wake-up message for the thread's window (any thread).
    virtual ClipboardStep post_wake() = 0;
    // The clipboard's change counter.
    [[nodiscard]] virtual std::uint32_t sequence_number() = 0;

    // One attempt at opening for a read or for a write; false while another
    // program holds it. (Where the clipboard has no real open, a read's open
    // is where its owner is asked for the text, so that a silent owner holds
    // reads up without failing writes.)
    enum class Use : std::uint8_t { read, write };
    virtual bool open(Use use) = 0;
    // The error text of the last failed open.
    [[nodiscard]] virtual std::string open_error() = 0;
    // Who holds the clipboard open, in a form for logs; none when unnamed.
    [[nodiscard]] virtual std::optional<std::string> holder() = 0;
    virtual ClipboardStep close() = 0;

    // While open.
    [[nodiscard]] virtual bool has_unicode_text() = 0;
    // The number of formats held (below 1 when the count fails).
    [[nodiscard]] virtual int count_formats() = 0;
    virtual std::expected<ClipboardBlock, std::string> text_block() = 0;
    virtual void unlock_text_block() = 0;
    virtual ClipboardStep empty() = 0;
    // Puts `units` (ending with one NUL unit) on the clipboard as its text.
    virtual ClipboardStep set_text(std::u16string units) = 0;
};

// The scripted clipboard of tests.
class SimClipboard final : public ClipboardSystem {
public:
    SimClipboard();
    ~SimClipboard() override;

    // Script.
    struct Faults {
        std::optional<std::string> create_window = {};
        std::optional<std::string> add_listener = {};
        std::optional<std::string> post_wake = {};
        std::optional<std::string> text_block = {};
        std::optional<std::string> empty = {};
        std::optional<std::string> set_text = {};
        std::optional<std::string> close = {};
        bool lock_fails = false;
    };
    void set_faults(Faults faults);
    // The next `attempts` opens fail (-1: every one) with this holder.
    void hold(int attempts, std::optional<std::string> holder = "0x1234");
    // Another program puts a text block (raw units, a terminator only when
    // given) and `other_formats` more formats on the clipboard.
    void put_by_other(std::u16string units, int other_formats = 0);
    // Another program puts only formats that are not text.
    void put_formats_by_other(int formats);
    // Messages are held back (the thread waits) until released.
    void hold_messages(bool held);
    // The loop's next message ends it.
    void end_loop(int result);

    // Observation.
    [[nodiscard]] std::optional<std::u16string> text() const;
    [[nodiscard]] int open_attempts() const;
    [[nodiscard]] bool is_open() const;
    [[nodiscard]] int wakes_posted() const;
    // Blocks until the listener waits for a message with none queued, so a
    // test knows the thread has finished what it was given (false after 10 s
    // of real time, a guard against a hang).
    [[nodiscard]] bool wait_idle() const;

    ClipboardStep create_window() override;
    ClipboardStep add_listener() override;
    ClipboardMessage next_message() override;
    ClipboardStep post_wake() override;
    std::uint32_t sequence_number() override;
    bool open(Use use) override;
    std::string open_error() override;
    std::optional<std::string> holder() override;
    ClipboardStep close() override;
    bool has_unicode_text() override;
    int count_formats() override;
    std::expected<ClipboardBlock, std::string> text_block() override;
    void unlock_text_block() override;
    ClipboardStep empty() override;
    ClipboardStep set_text(std::u16string units) override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The X11 clipboard (the CLIPBOARD selection) on a connection of its own to
// `display` ($DISPLAY when empty), made when the clipboard thread creates its
// window: an unmapped window "Halvern clipboard" hears owner changes through
// XFixes and serves the text it owns; an eventfd carries the wake-ups.
[[nodiscard]] std::shared_ptr<ClipboardSystem> make_x11_clipboard(std::string display = {});

}  // namespace halvern::platform
