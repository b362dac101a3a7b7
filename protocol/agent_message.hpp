#pragma once
// The agent's messages to a viewer on the data channels "cursor" (heartbeat,
// cursor report) and "input" (clipboard, key status): compact JSON objects
// whose first key is "t", the other keys in declaration order, unset values
// and false flags left out, reals in their shortest form and non-finite
// reals as null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "protocol/admission_mode.hpp"
#include "protocol/input_message.hpp"

namespace halvern::protocol {

enum class PipelineState { Ok, Restarting, Stalled, Failed };
enum class PipelineCause { CaptureLost, CaptureStalled, EncoderError, EncoderStalled };
enum class GameWindowState { Absent, Starting, Minimized, Unfocused, Shown };
enum class SecureDesktopKind { Uac, Lock, Other };
enum class PcClipboard { Ready, ToPcOnly, Unavailable };
enum class ClipboardAckWhy { Off, TooLarge, Malformed, Failed };
// The admission verdict's code: "signed" for a key whose proof held, every
// other one a refusal.
enum class VerdictCode {
    Signed,
    NonceStale,
    KeyRequired,
    KeyUnknown,
    KeyUnconfirmed,
    AdmitRefused,
    KeyRevoked,
    ProofInvalid,
    FingerprintChanged,
    KeyListDamaged,
};
enum class KeySourceKind { Pair, Endorse, Grant, Recover, FirstUse, Party };

// The wire texts ("ok", "capture_lost", "to_pc_only", "first_use", …).
[[nodiscard]] std::string_view wire_text(PipelineState v);
[[nodiscard]] std::string_view wire_text(PipelineCause v);
[[nodiscard]] std::string_view wire_text(GameWindowState v);
[[nodiscard]] std::string_view wire_text(SecureDesktopKind v);
[[nodiscard]] std::string_view wire_text(PcClipboard v);
[[nodiscard]] std::string_view wire_text(ClipboardAckWhy v);
[[nodiscard]] std::string_view wire_text(VerdictCode v);
[[nodiscard]] std::string_view wire_text(KeySourceKind v);

namespace agent {

// The game window in game-only mode.
struct HeartbeatGame {
    GameWindowState state = GameWindowState::Absent;
    std::optional<std::uint32_t> w;
    std::optional<std::uint32_t> h;
    bool launching = false;
};

// "hb", once a second on "cursor".
struct Heartbeat {
    std::uint64_t seq = 0;
    PipelineState state = PipelineState::Ok;
    std::optional<PipelineCause> cause;
    std::optional<std::uint64_t> since_capture_ms;  // written as null when none
    std::optional<std::uint64_t> since_encode_ms;   // written as null when none
    bool still = false;
    std::uint32_t h = 0;
    std::uint32_t fps = 0;
    std::uint32_t restarts = 0;
    bool net_stall = false;
    bool rel_exact = false;
    std::optional<HeartbeatGame> game;
    bool no_driver = false;
    bool input_blocked = false;
    bool vis_ok = false;
    bool bg_hold = false;
    std::optional<SecureDesktopKind> secure_desktop;
};

// "cp": one cursor report.
struct Cursor {
    std::uint64_t seq = 0;
    double x = 0;
    double y = 0;
    std::optional<std::uint32_t> ack;
    bool hidden = false;
};

// "cb_state".
struct ClipboardState {
    bool on = false;
    PcClipboard pc = PcClipboard::Unavailable;
};

// "cb_ack": the answer to a text the viewer sent.
struct ClipboardAck {
    std::uint32_t id = 0;
    bool ok = false;
    std::optional<ClipboardAckWhy> why;
};

// "ks": the session's device-key status.
struct KeyStatus {
    std::string kid;
    VerdictCode verdict = VerdictCode::Signed;
    std::optional<std::string> detail;
    std::optional<KeySourceKind> admit;
    AdmissionMode mode = AdmissionMode::Observe;
};

}  // namespace agent

// "cb_pc" carries one `ClipboardChunk` of the PC's clipboard text.
using AgentDataMessage = std::variant<agent::Heartbeat, agent::Cursor, agent::ClipboardState, ClipboardChunk,
                                      agent::ClipboardAck, agent::KeyStatus>;

// The message's text. Pure; with these types no error arises in practice,
// and a sender that gets one logs it and sends nothing for the message.
[[nodiscard]] std::expected<std::string, base::Error> encode_agent_data_message(const AgentDataMessage& message);

}  // namespace halvern::protocol
