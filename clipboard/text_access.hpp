#pragma once
// The clipboard work of the clipboard thread: one open/close bracket per
// read or write, the open retried while another program holds the
// clipboard, only Unicode text read or written.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "base/runtime/timers.hpp"
#include "platform/clipboard.hpp"

namespace halvern::clipboard {

inline constexpr const char* kLogTarget = "halvern_clipboard::windows_impl";

struct ClipboardContent {
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    // The block is too large to be read: its size in bytes / 2.
    struct TooLong {
        std::uint64_t units = 0;
        friend bool operator==(const TooLong&, const TooLong&) = default;
    };
    // No Unicode text; the number of formats held (0 when the count fails).
    struct NoText {
        std::uint32_t formats = 0;
        friend bool operator==(const NoText&, const NoText&) = default;
    };
    std::variant<Text, TooLong, NoText> value;
    friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};

// For log fields: "text of 5 bytes", "text of 70000 UTF-16 units", "no text (2 formats)".
[[nodiscard]] std::string clipboard_content_summary(const ClipboardContent& content);

struct ClipboardError {
    struct Busy {
        std::uint64_t waited_ms = 0;
        std::uint32_t attempts = 0;
        friend bool operator==(const Busy&, const Busy&) = default;
    };
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<Busy, Failed> value;

    [[nodiscard]] static ClipboardError failed(std::string text) { return {Failed{std::move(text)}}; }
    [[nodiscard]] std::string text() const;
    friend bool operator==(const ClipboardError&, const ClipboardError&) = default;
};

inline constexpr int kOpenAttempts = 12;
inline constexpr base::Duration kOpenPause = std::chrono::milliseconds(25);
inline constexpr std::size_t kReadScanUnits = 65'537;
inline constexpr std::size_t kTooLongAboveBytes = 131'073;

// The pauses of the retry are taken on `timers`.
std::expected<void, ClipboardError> open_clipboard_retrying(platform::ClipboardSystem& system,
                                                            base::rt::Timers& timers,
                                                            platform::ClipboardSystem::Use use);
void close_clipboard(platform::ClipboardSystem& system);
std::expected<ClipboardContent, ClipboardError> read_clipboard_text(platform::ClipboardSystem& system,
                                                                    base::rt::Timers& timers);
// `units` ends with one NUL unit. Gives the sequence number after the write.
std::expected<std::uint32_t, ClipboardError> write_clipboard_text(platform::ClipboardSystem& system,
                                                                  base::rt::Timers& timers, std::u16string units);

// UTF-8 to UTF-16 units (input is valid UTF-8 by type contract; bad bytes
// become U+FFFD), and back with an unpaired surrogate as U+FFFD.

}  // namespace halvern::clipboard
