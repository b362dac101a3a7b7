#include <array>

#include "app/src/ground/commands/dispatcher.hpp"

namespace halvern::app::commands {

namespace {

constexpr Runs P = Runs::Plain;
constexpr Runs A = Runs::Async;

constexpr std::array<CommandSpec, 56> kTable{{
    // main view, pairing and owner commands
    {"get_status", P},
    {"request_pairing", P},
    {"cancel_pairing", P},
    {"respond_pair", P},
    {"allow_pair", P},
    {"fit_pair_window", P},
    {"show_pair_request", P},
    {"unbind", P},
    {"make_owner", P},
    {"cancel_owner_request", P},
    {"kill_switch", P},
    {"resume_sessions", P},
    {"end_sessions", P},
    {"retry_connection", P},
    {"set_name", P},
    // settings, language, logging, build, journal and updates
    {"set_autostart", P},
    {"answer_autostart_offer", P},
    {"get_locale", P},
    {"set_lang", P},
    {"get_logging", P},
    {"set_log_level", P},
    {"open_logs_dir", P},
    {"main_window_ratio", P},
    {"get_journal", P},
    {"get_build_info", P},
    {"get_update_status", P},
    {"check_for_updates", P},
    {"apply_update", P},
    {"set_auto_update", P},
    {"send_logs", A},
    // game-only mode and the game helper
    {"get_game_only", A},
    {"set_game_only", P},
    {"set_game_only_for_guests", P},
    {"set_game_window", P},
    {"list_game_windows", P},
    {"set_game_helper", A},
    {"update_game_helper", A},
    {"apply_found_launch", A},
    {"choose_game_launch", A},
    // the input driver
    {"get_fakerinput_status", A},
    {"install_fakerinput", A},
    {"uninstall_fakerinput", A},
    {"reinstall_fakerinput", A},
    // trusted devices
    {"get_trusted", A},
    {"set_trusted_mode", A},
    {"confirm_trusted_device", A},
    {"remove_trusted_device", A},
    {"remove_person", A},
    {"leave_party", A},
    {"attempt_allow", A},
    {"attempt_hide", A},
    {"repair_trusted", A},
    // owner hotkeys
    {"get_hotkeys", A},
    {"set_hotkey", A},
    {"reset_hotkey", A},
    {"hotkey_capture", A},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
    for (const auto& spec : kTable) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

}  // namespace halvern::app::commands
