/*
 * Ties JSON member names to the fields of the settings structs and decodes settings text into a
 * Config. deserialize_config starts the decode, which picks the json_fields table by type and goes
 * on into the nested game and hotkeys objects with their own tables. A hotkey goes through a
 * Decode specialization instead, because null and absent must stay distinct there. The tables are
 * static and shared between calls.
 */
#include "base/json/decode.hpp"
#include "core/state/config/settings.hpp"

// Found by argument-dependent lookup, so in the namespace of the binding.
namespace halvern::capture {

// The pointer is unnamed and unread: its type alone selects the overload. Both req members matter
// to the whole file: salvage_settings fills in top-level members only, so a game object without
// exe_path costs the user the other settings too.
const base::json::Fields<GameBinding>& json_fields(const GameBinding*) {
    using namespace base::json;
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const Fields<GameBinding> fields("struct GameBinding", {
                                                                      req<&GameBinding::exe_path>("exe_path"),
                                                                      req<&GameBinding::window_class>("window_class"),
                                                                      opt<&GameBinding::display_name>("display_name"),
                                                                  });
    return fields;
}

}  // namespace halvern::capture

namespace halvern::base::json {

// A hotkey member: null is off, a string is a combination; an absent member
// keeps its default (absent).
template <>
struct Decode<core::config::HotkeySetting> {
    using Setting = core::config::HotkeySetting;
    static bool from_stream(Reader& r, Setting& out) {
        std::optional<std::string> v;
        // A value that is neither null nor a string, such as 5, fails here before out is assigned,
        // so out keeps what it held.
        if (!Decode<std::optional<std::string>>::from_stream(r, v)) return false;
        out = v ? Setting::set(std::move(*v)) : Setting::off();
        return true;
    }
    // The same mapping for an already parsed tree, with the failure reported through err; a change
    // to one path belongs in the other.
    static bool from_value(const Value& v, Setting& out, JsonError& err) {
        std::optional<std::string> s;
        if (!Decode<std::optional<std::string>>::from_value(v, s, err)) return false;
        out = s ? Setting::set(std::move(*s)) : Setting::off();
        return true;
    }
};

}  // namespace halvern::base::json

namespace halvern::core::config {

const base::json::Fields<HotkeysConfig>& json_fields(const HotkeysConfig*) {
    using namespace base::json;
    static const Fields<HotkeysConfig> fields("struct HotkeysConfig", {
                                                                          opt<&HotkeysConfig::end_session>("end_session"),
                                                                          opt<&HotkeysConfig::pause>("pause"),
                                                                      });
    return fields;
}

// The three req members are the ones salvage_settings can fill in. With server_url absent the
// first decode fails, the production address is added and the second succeeds, keeping the other
// settings. A further req member would need a fill there as well.
const base::json::Fields<Config>& json_fields(const Config*) {
    using namespace base::json;
    // Fields the load sets itself, such as path, set_aside and new_device, have no entry here.
    static const Fields<Config> fields("struct Config", {
                                                            req<&Config::device_id>("device_id"),
                                                            req<&Config::server_url>("server_url"),
                                                            req<&Config::name>("name"),
                                                            opt<&Config::bot_username>("bot_username"),
                                                            opt<&Config::miniapp_short_name>("miniapp_short_name"),
                                                            opt<&Config::lang>("lang"),
                                                            opt<&Config::autostart>("autostart"),
                                                            opt<&Config::autostart_offer>("autostart_offer"),
                                                            opt<&Config::log_level>("log_level"),
                                                            opt<&Config::auto_update>("auto_update"),
                                                            opt<&Config::game_only>("game_only"),
                                                            opt<&Config::game_only_for_guests>("game_only_for_guests"),
                                                            opt<&Config::game_helper>("game_helper"),
                                                            opt<&Config::game_launch_exe>("game_launch_exe"),
                                                            opt<&Config::game_launch_learned>("game_launch_learned"),
                                                            opt<&Config::game>("game"),
                                                            opt<&Config::input_not_reaching>("input_not_reaching"),
                                                            opt<&Config::paused>("paused"),
                                                            opt<&Config::hotkeys>("hotkeys"),
                                                        });
    return fields;
}

// Checks structure only: the form of device_id is left to the caller.
std::expected<Config, base::json::JsonError> deserialize_config(std::string_view text) {
    return base::json::from_str<Config>(text);
}

}  // namespace halvern::core::config
