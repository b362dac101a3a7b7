#include "base/json/writer.hpp"
#include "core/state/config/settings.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::config {

namespace {

void optional_text(base::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    if (v) {
        w.member(key, *v);
    } else {
        w.key(key).null();
    }
}

void hotkey(base::json::Writer& w, std::string_view key, const HotkeySetting& h) {
    switch (h.state) {
        case HotkeySetting::State::Absent: break;
        case HotkeySetting::State::Off: w.key(key).null(); break;
        case HotkeySetting::State::Set: w.member(key, h.combination); break;
    }
}

}  // namespace

std::string serialize_config(const Config& c) {
    base::json::Writer w(base::json::Style::Pretty);
    w.begin_object();
    w.member("device_id", c.device_id);
    w.member("server_url", c.server_url);
    w.member("name", c.name);
    optional_text(w, "bot_username", c.bot_username);
    optional_text(w, "miniapp_short_name", c.miniapp_short_name);
    w.member("lang", c.lang);
    w.member("autostart", c.autostart);
    if (c.autostart_offer) w.member("autostart_offer", *c.autostart_offer);
    if (c.log_level) w.member("log_level", *c.log_level);
    w.member("auto_update", c.auto_update);
    if (c.game_only) w.member("game_only", true);
    if (c.game_only_for_guests) w.member("game_only_for_guests", true);
    if (c.game_helper) w.member("game_helper", true);
    if (c.game_launch_exe) w.member("game_launch_exe", *c.game_launch_exe);
    if (c.game_launch_learned) w.member("game_launch_learned", *c.game_launch_learned);
    if (c.game) {
        w.key("game").begin_object();
        w.member("exe_path", c.game->exe_path);
        w.member("window_class", c.game->window_class);
        w.member("display_name", c.game->display_name);
        w.end_object();
    }
    if (c.input_not_reaching) w.member("input_not_reaching", true);
    if (c.paused) w.member("paused", true);
    if (!c.hotkeys.both_default()) {
        w.key("hotkeys").begin_object();
        hotkey(w, "end_session", c.hotkeys.end_session);
        hotkey(w, "pause", c.hotkeys.pause);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

}  // namespace halvern::core::config
