#pragma once
// The settings record `Config`, stored as config.json in the data directory:
// its fields and defaults, how the file is read and how it is written. The
// file is saved only through `write_config` (settings_writer.hpp).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/error.hpp"
#include "base/log/level.hpp"
#include "capture/capturer/game_binding.hpp"

namespace halvern::core::config {

// The bound game.
using GameBinding = capture::GameBinding;

using capture::game_label;

// One owner hotkey: absent (the built-in default), off (null in the file) or
// a combination text.
struct HotkeySetting {
    enum class State { Absent, Off, Set };
    State state = State::Absent;
    std::string combination;  // when Set

    [[nodiscard]] static HotkeySetting off() { return {State::Off, {}}; }
    [[nodiscard]] static HotkeySetting set(std::string combination) { return {State::Set, std::move(combination)}; }
    [[nodiscard]] bool absent() const { return state == State::Absent; }

    friend bool operator==(const HotkeySetting&, const HotkeySetting&) = default;
};

struct HotkeysConfig {
    HotkeySetting end_session;  // default Ctrl+F3
    HotkeySetting pause;        // default Ctrl+Shift+F3

    [[nodiscard]] bool both_default() const { return end_session.absent() && pause.absent(); }
    friend bool operator==(const HotkeysConfig&, const HotkeysConfig&) = default;
};

// Start-up's note that log_level was rewritten in the three-level form.
struct LogLevelRewrite {
    std::string from;                      // the text as the file held it
    std::optional<std::string> not_saved;  // why saving it failed
    log::Level level = log::Level::Info;   // what it reads as

    friend bool operator==(const LogLevelRewrite&, const LogLevelRewrite&) = default;
};

// Start-up's note that config.json did not read and was set aside: its
// bytes kept beside it, and a record that starts the program in its place.
struct SettingsSetAside {
    // Where the damaged bytes are kept; empty while the setting aside waits
    // until this launch is the instance.
    std::filesystem::path copy;
    std::string why;             // why the file did not read
    bool settings_kept = false;  // it read once its missing members took their defaults
    bool device_id_kept = false;
    // The record the kept device id was read from when the damaged bytes
    // held none (empty: they held it).
    std::string device_id_from;

    friend bool operator==(const SettingsSetAside&, const SettingsSetAside&) = default;
};

// Start-up's note that config.json was gone and another record of the PC's
// named its device id: a new device's settings were written with that id.
struct SettingsRecreated {
    std::string device_id_from;  // the record's file name

    friend bool operator==(const SettingsRecreated&, const SettingsRecreated&) = default;
};

struct Config {
    // Stored, in the order they are written.
    std::string device_id;
    std::string server_url;
    std::string name;
    std::optional<std::string> bot_username;
    std::optional<std::string> miniapp_short_name;
    std::string lang = "auto";
    bool autostart = false;
    std::optional<std::string> autostart_offer;
    std::optional<std::string> log_level;
    bool auto_update = true;
    bool game_only = false;
    bool game_only_for_guests = false;
    bool game_helper = false;
    std::optional<std::string> game_launch_exe;
    std::optional<std::string> game_launch_learned;
    std::optional<GameBinding> game;
    bool input_not_reaching = false;
    bool paused = false;
    HotkeysConfig hotkeys;

    // Held in memory only.
    std::optional<std::filesystem::path> path;
    std::optional<std::string> server_moved_from;
    std::optional<LogLevelRewrite> log_level_rewrite;
    bool new_device = false;
    std::optional<SettingsSetAside> set_aside;
    std::optional<SettingsRecreated> recreated;

    friend bool operator==(const Config&, const Config&) = default;
};

// This start found config.json damaged and nothing that still held the
// device id: the PC is a new device to the server, and its browsers must
// pair again.
[[nodiscard]] inline bool device_id_replaced(const Config& c) { return c.set_aside && !c.set_aside->device_id_kept; }

// Reads the whole text of config.json; the memory-only fields come back
// empty. Errors end with the line and column where reading stopped.
[[nodiscard]] std::expected<Config, base::json::JsonError> deserialize_config(std::string_view text);

// The file's whole text: pretty JSON with a two-space indent, no line break
// after the closing brace; the memory-only fields are not written.
[[nodiscard]] std::string serialize_config(const Config& config);

// The build's production server address: "wss://" + host + "/ws/agent".
[[nodiscard]] std::string production_server_url();
// The address that earlier builds stored by default.
[[nodiscard]] std::string legacy_default_server_url();

}  // namespace halvern::core::config
