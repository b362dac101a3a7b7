#pragma once
// The viewer's messages on the data channel "input": one JSON value each,
// an object whose member "t" names the kind (anywhere among the members) or
// an array whose first element is the tag and whose rest are the kind's
// fields in declaration order. Unknown members are ignored, a repeated one
// refuses the message, absent and null read as none for optional fields,
// and nothing is clamped or repaired while reading.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/error.hpp"

namespace halvern::protocol {

// The modifier keys the page reports with a key; absent members read false,
// null is refused.
struct Mods {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;
    friend bool operator==(const Mods&, const Mods&) = default;
};

// Whether the page's own key controls produced a key ("src"): any value
// other than null, "cell" and "sheet" (exact case) is `Other`.
enum class KeyOrigin { None, Cell, Sheet, Other };

// One chunk of a clipboard text ("cb_set" from the viewer, "cb_pc" to it).
struct ClipboardChunk {
    std::uint32_t id = 0;
    std::uint32_t i = 0;
    std::uint32_t n = 0;
    std::string text;
    friend bool operator==(const ClipboardChunk&, const ClipboardChunk&) = default;
};

// The viewer's video statistics ("vv"), every field optional.
struct ViewerVideo {
    std::optional<std::uint64_t> frames_received;
    std::optional<std::uint64_t> frames_decoded;
    std::optional<std::uint64_t> frames_dropped;
    std::optional<std::uint64_t> key_frames_decoded;
    std::optional<std::uint64_t> freeze_count;
    std::optional<std::uint64_t> freeze_ms;
    std::optional<std::uint64_t> pli_count;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> fps;
    std::optional<std::string> decoder;
    std::optional<double> jbuf_target_ms;
    std::optional<double> jbuf_min_ms;
    std::optional<std::uint64_t> rvfc_frames;
    std::optional<std::uint64_t> vpq_frames;
    std::optional<std::uint64_t> vpq_dropped;
    std::optional<std::uint64_t> current_ms;
    std::optional<bool> paused;
    std::optional<std::uint8_t> ready_state;
    std::optional<std::string> visibility;
    std::optional<std::string> platform;
    std::optional<std::string> presented_by;
    std::optional<std::string> watchdog;
    std::optional<std::uint64_t> kf_asked;
    std::optional<std::uint64_t> reattaches;
    std::optional<std::uint64_t> ev_pause;
    std::optional<std::uint64_t> ev_waiting;
    std::optional<std::uint64_t> ev_stalled;
    std::optional<std::string> engine;
    std::optional<std::uint64_t> replacements;
    std::optional<std::uint64_t> recoveries;
    std::optional<std::string> recovered_at;
    std::optional<std::uint64_t> recovered_ms;
    std::optional<std::uint64_t> auto_reconnects;
    friend bool operator==(const ViewerVideo&, const ViewerVideo&) = default;
};

namespace input {

// "m": the pointer is at this position (fractions of the coordinate space).
struct Move {
    double x = 0;
    double y = 0;
    friend bool operator==(const Move&, const Move&) = default;
};
// "r": the pointer moved by this much, optionally numbered and with a target.
struct Rel {
    double dx = 0;
    double dy = 0;
    std::optional<std::uint32_t> s;
    std::optional<double> x;
    std::optional<double> y;
    friend bool operator==(const Rel&, const Rel&) = default;
};
// "w": the wheel turned; mode 1 lines, 2 pages, anything else pixels.
struct Wheel {
    double dx = 0.0;
    double dy = 0.0;
    std::optional<std::uint8_t> mode;
    std::optional<bool> game;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};
// "d" / "u": a button in the browser's numbering (0 left, 1 middle, 2 right).
struct Down {
    std::uint8_t b = 0;
    friend bool operator==(const Down&, const Down&) = default;
};
struct Up {
    std::uint8_t b = 0;
    friend bool operator==(const Up&, const Up&) = default;
};
// "k": a key went down (d 1) or up (d 0); "code" is its physical name.
struct Key {
    std::uint8_t d = 0;
    std::string code;
    std::optional<std::string> key;
    std::optional<Mods> mods;
    KeyOrigin src = KeyOrigin::None;
    friend bool operator==(const Key&, const Key&) = default;
};
struct Combo {
    std::string name;
    friend bool operator==(const Combo&, const Combo&) = default;
};
struct Text {
    std::string text;
    std::optional<bool> game;
    friend bool operator==(const Text&, const Text&) = default;
};
struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
};
struct Quality {
    std::string q;
    friend bool operator==(const Quality&, const Quality&) = default;
};
struct ViewerLatency {
    double jbuf_ms = 0;
    std::uint32_t frames = 0;
    double jitter_ms = 0;
    friend bool operator==(const ViewerLatency&, const ViewerLatency&) = default;
};
struct KeyframeRequest {
    std::optional<std::string> reason;
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};
struct Visibility {
    bool hidden = false;
    std::optional<std::string> why;
    friend bool operator==(const Visibility&, const Visibility&) = default;
};
struct ClipboardSync {
    bool on = false;
    friend bool operator==(const ClipboardSync&, const ClipboardSync&) = default;
};

}  // namespace input

// The sixteen kinds in declaration order; "vv" carries a `ViewerVideo` and
// "cb_set" a `ClipboardChunk`.
using InputMessage = std::variant<input::Move, input::Rel, input::Wheel, input::Down, input::Up, input::Key,
                                  input::Combo, input::Text, input::ReleaseAll, input::Quality, input::ViewerLatency,
                                  ViewerVideo, input::KeyframeRequest, input::Visibility, input::ClipboardSync,
                                  ClipboardChunk>;

// Reads one message (UTF-8 text). Stateless; any thread may call it. The
// error carries the JSON reader's one-line text (with line and column where
// the text itself is at fault).
[[nodiscard]] std::expected<InputMessage, base::json::JsonError> decode_input_message(std::string_view text);

// The limits a read message must also keep, checked in order; the reason
// text of the first one broken, or nothing. A broken limit refuses the
// message like a read error. (The 4096-byte and 1024-character limits are
// the session's own and not checked here.)
[[nodiscard]] std::optional<std::string_view> check_input_limits(const InputMessage& message);

// Text lengths the limits count in.
[[nodiscard]] std::size_t utf16_units(std::string_view utf8);
[[nodiscard]] std::size_t scalar_values(std::string_view utf8);

}  // namespace halvern::protocol
