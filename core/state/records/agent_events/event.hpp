#pragma once
// One fact about this PC for the backend, in its six kinds, with the
// contract check every fact passes before it is queued and when it is read
// back, and its JSON object (the same in `agent_events.json` and in the
// `agent_event` message).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "core/state/config/build_info.hpp"
#include "core/state/records/exit_kind.hpp"
#include "core/state/records/secure_desktop_kind.hpp"

namespace halvern::core::agent_events {

using build_info::BuildChannel;
using run_state::ExitKind;
using secure_desktop::SecureDesktopKind;

struct AgentBuildInfo {
    std::string version;
    std::optional<std::string> commit;
    BuildChannel channel = BuildChannel::Dev;
    std::optional<bool> dirty;
    friend bool operator==(const AgentBuildInfo&, const AgentBuildInfo&) = default;
};

struct AgentLastExit {
    ExitKind kind = ExitKind::Unknown;
    std::optional<std::uint64_t> at;
    friend bool operator==(const AgentLastExit&, const AgentLastExit&) = default;
};

// The previous run-state record as the judgement labels it.
enum class PreviousRecordLabel { Found, Missing, Unreadable };

struct AgentStarted {
    std::string boot_id;
    bool first_run = false;
    AgentBuildInfo build;
    AgentLastExit last_exit;
    bool autostart = false;
    std::optional<PreviousRecordLabel> previous_record;
    std::optional<bool> pc_restarted;
    friend bool operator==(const AgentStarted&, const AgentStarted&) = default;
};

struct AgentCrashed {
    std::string version;
    std::string place_hash;
    std::string thread;
    std::uint64_t uptime_s = 0;
    std::optional<std::string> boot_id;
    friend bool operator==(const AgentCrashed&, const AgentCrashed&) = default;
};

enum class UpdateOutcome { Confirmed, RolledBack };

struct UpdateFinished {
    std::string from;
    std::string to;
    UpdateOutcome outcome = UpdateOutcome::Confirmed;
    std::optional<std::string> reason;
    friend bool operator==(const UpdateFinished&, const UpdateFinished&) = default;
};

enum class DriverOutcome { Ok, Failed, Cancelled };

struct DriverInstallFinished {
    DriverOutcome outcome = DriverOutcome::Ok;
    std::string step;
    std::optional<std::int64_t> code;
    std::uint64_t ms = 0;
    friend bool operator==(const DriverInstallFinished&, const DriverInstallFinished&) = default;
};

enum class PcSettingKey { GameOnly, GameOnlyForGuests, GameHelper, Autostart, AutoUpdate, LogLevel };

// A JSON true or false, or a JSON string; nothing ties a key to a form.
using PcSettingValue = std::variant<bool, std::string>;

struct PcSettingChanged {
    PcSettingKey key = PcSettingKey::GameOnly;
    PcSettingValue value;
    friend bool operator==(const PcSettingChanged&, const PcSettingChanged&) = default;
};

struct SecureDesktopEnded {
    SecureDesktopKind desktop = SecureDesktopKind::Other;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> session_id;
    std::optional<bool> game_only;
    friend bool operator==(const SecureDesktopEnded&, const SecureDesktopEnded&) = default;
};

// In declaration order; the index is the kind.
using AgentEventKind = std::variant<AgentStarted, AgentCrashed, UpdateFinished, DriverInstallFinished,
                                    PcSettingChanged, SecureDesktopEnded>;

struct AgentEvent {
    std::uint64_t at = 0;  // Unix ms, as its producer states it
    AgentEventKind kind;
    friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

// "agent_started", "agent_crashed", …
[[nodiscard]] std::string_view kind_name(const AgentEventKind& kind);
[[nodiscard]] std::string_view kind_name(std::size_t index);
// Whether `text` is one of the six names.
[[nodiscard]] bool is_kind_name(std::string_view text);

[[nodiscard]] std::string_view label_text(PreviousRecordLabel label);

// The largest `at` and `last_exit.at` the contract takes: 2100-01-01T00:00Z.
inline constexpr std::uint64_t kLatestAt = 4'102'444'800'000;

// Nothing when the event keeps the contract; else the first member that
// breaks it ("at", "boot_id", "build.version", …).
[[nodiscard]] std::optional<std::string_view> check_agent_event(const AgentEvent& event);

// 1 to 32 characters, each a lower-case ASCII letter, a digit or "_".
[[nodiscard]] bool is_token_text(std::string_view text);
// A thread's name as the contract takes it: 1 to 32 ASCII letters, digits,
// "-", ".", ":" and "_".
[[nodiscard]] bool is_thread_text(std::string_view text);

// Writes the event's object: "at", "kind", then the kind's members.
void write_agent_event(base::json::Writer& out, const AgentEvent& event);
// The event's object as compact text, as the signalling message carries it
// after its "type" member.
[[nodiscard]] std::string agent_event_object(const AgentEvent& event);
// The `agent_event` message: "type" first, then the event's members.
[[nodiscard]] std::string agent_event_message(const AgentEvent& event);

// Reads an event from a parsed value ("at" and "kind" exactly once each;
// the kind's members strictly; unknown members ignored).
[[nodiscard]] std::expected<AgentEvent, base::json::JsonError> read_agent_event(const base::json::Value& value);

// The `props` text of the "agent event queued" line.
[[nodiscard]] std::string fmt_agent_event(const AgentEvent& event);

}  // namespace halvern::core::agent_events
