#pragma once
// The system's input injection, as the system path of the input module
// calls it: one call inserts a list of mouse and keyboard records in order,
// with nothing of another caller between them, and says how many it
// inserted. The records are the Windows ones (the flags below keep their
// values), so that what the system path plans is the same everywhere.
//
// Over X11 the records go through XTest: keys by their set-1 code and
// extended flag onto the evdev keycode (Pause and the media keys by their
// Virtual-Key code), buttons 1 to 3, the wheel as clicks of buttons 4 to 7
// (one per 120 units, the rest carried to the next record), absolute moves
// onto the primary monitor, text by the key that types each character in
// the current keyboard group or by a spare keycode for the batch. Presses
// that the X server itself acts on (console switches, ending the server)
// and the chords the system refuses are not sent.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace halvern::platform {

namespace mouse_flag {
inline constexpr std::uint32_t kMove = 0x0001, kLeftDown = 0x0002, kLeftUp = 0x0004, kRightDown = 0x0008,
                               kRightUp = 0x0010, kMiddleDown = 0x0020, kMiddleUp = 0x0040, kWheel = 0x0800,
                               kHWheel = 0x1000, kAbsolute = 0x8000;
}
namespace key_flag {
inline constexpr std::uint32_t kExtended = 0x1, kKeyUp = 0x2, kUnicode = 0x4, kScanCode = 0x8;
}

struct MouseRecord {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t data = 0;  // wheel data
    std::uint32_t flags = 0;
    friend bool operator==(const MouseRecord&, const MouseRecord&) = default;
};

struct KeyRecord {
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;  // a UTF-16 unit with the Unicode flag
    std::uint32_t flags = 0;
    friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

using InputRecord = std::variant<MouseRecord, KeyRecord>;

struct SendOutcome {
    std::uint32_t inserted = 0;
    std::string error;  // when fewer than given were inserted: the system's text and number
    // Records left unsent, after the inserted ones, because the input they
    // belong to ended while they were sent (`InjectionStop`); no error.
    std::uint32_t stopped = 0;
};

struct ScreenSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

class InputInjection {
public:
    virtual ~InputInjection() = default;
    // Inserts the records in order; any thread.
    [[nodiscard]] virtual SendOutcome send(std::span<const InputRecord> records) = 0;
    // The primary monitor's size (below 1 when unknown).
    [[nodiscard]] virtual ScreenSize screen_size() = 0;
    // The system repeats a key held through this injection by itself.
    [[nodiscard]] virtual bool repeats_held_keys() const = 0;
    // Returns once the system has taken everything injected before the
    // call, on any thread: what the caller does next (a session's end)
    // comes after it on the system's own clock too. A batch still open on
    // another thread is not waited for.
    virtual void settle() {}
};

// While one lives on a thread, the injection calls made on that thread
// leave their requests for the system to send at its end, in one write:
// what arrived together goes out together. Nested batches end with the
// outermost.
class InjectionBatch {
public:
    InjectionBatch();
    ~InjectionBatch();
    InjectionBatch(const InjectionBatch&) = delete;
    InjectionBatch& operator=(const InjectionBatch&) = delete;

    // Whether a batch is open on the calling thread.
    [[nodiscard]] static bool open();
    // An injection with requests left to send, sent by `flush` when the
    // outermost batch of the calling thread ends (it outlives the batch).
    static void defer(InputInjection* injection, void (*flush)(InputInjection*));
};

// While one lives on a thread, a long injection made on that thread (a
// text, typed key by key over X11) looks at its flag between characters and
// leaves the rest unsent once it is set: the input it belongs to has
// ended. With several, the innermost counts.
class InjectionStop {
public:
    explicit InjectionStop(const std::atomic<bool>& stop);
    ~InjectionStop();
    InjectionStop(const InjectionStop&) = delete;
    InjectionStop& operator=(const InjectionStop&) = delete;

    // Whether the flag of the innermost one on the calling thread is set;
    // false with none.
    [[nodiscard]] static bool requested();

private:
    const std::atomic<bool>* outer_;
};

// XTest on `display` ($DISPLAY when empty), one connection of its own.
[[nodiscard]] base::Result<std::unique_ptr<InputInjection>> open_xtest_injection(const std::string& display = "");

// Scripted for tests: records every call's batch; takes fewer on command.
class SimInputInjection final : public InputInjection {
public:
    std::vector<std::vector<InputRecord>> batches;
    ScreenSize screen{1920, 1080};
    // The next `refuse_calls` calls insert `insert_on_refusal` records.
    std::uint32_t refuse_calls = 0;
    std::uint32_t insert_on_refusal = 0;
    std::string refusal_text = "Access is denied. (5)";
    // Before those: how many records each of the next calls inserts.
    std::deque<std::uint32_t> takes;
    bool repeats = false;
    // With an `InjectionStop` set on the calling thread: how many records a
    // call takes before it leaves the rest as stopped.
    std::uint32_t takes_before_stop = 0;

    SendOutcome send(std::span<const InputRecord> records) override;
    ScreenSize screen_size() override { return screen; }
    bool repeats_held_keys() const override { return repeats; }
    void settle() override { ++settles; }
    std::uint32_t settles = 0;

    // Every record of every batch, in order.
    [[nodiscard]] std::vector<InputRecord> all() const;
};

}  // namespace halvern::platform
