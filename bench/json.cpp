// The strict record reader on a settings-sized document, next to
// nlohmann's plain parse of the same text; base64 decoding of a key.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json/decode.hpp"

namespace {

using namespace halvern::base;

struct Binding {
    std::string exe_path, window_class, display_name;
};
// The pointer parameter is unnamed and never read: its type alone picks the overload for a struct.
// The table is a function-local static, built on the first call and returned by reference
// afterwards, so a timed loop pays for building it once at most.
const json::Fields<Binding>& json_fields(const Binding*) {
    // Each entry ties a member pointer to the key's text. Renaming a member leaves the key as it
    // is, since the string is written out separately.
    static const json::Fields<Binding> f("struct GameBinding", {json::req<&Binding::exe_path>("exe_path"),
                                                                json::req<&Binding::window_class>("window_class"),
                                                                json::opt<&Binding::display_name>("display_name")});
    return f;
}
struct Hotkeys {
    std::optional<std::string> end_session, pause;
};
const json::Fields<Hotkeys>& json_fields(const Hotkeys*) {
    static const json::Fields<Hotkeys> f("struct HotkeysConfig", {json::opt<&Hotkeys::end_session>("end_session"),
                                                                  json::opt<&Hotkeys::pause>("pause")});
    return f;
}
// Nests the two structs above, one as an optional and one by value, so a single document takes the
// reader through three field tables.
struct Settings {
    std::string device_id, server_url, name;
    std::optional<std::string> bot_username, miniapp_short_name;
    std::string lang = "auto";
    bool autostart = false;
    std::optional<std::string> autostart_offer, log_level;
    // The initialisers matter: a plain bool without one would hold an indeterminate value in a
    // default-initialised object.
    bool auto_update = true, game_only = false, game_only_for_guests = false, game_helper = false;
    std::optional<std::string> game_launch_exe, game_launch_learned;
    std::optional<Binding> game;
    bool input_not_reaching = false, paused = false;
    Hotkeys hotkeys;
};
const json::Fields<Settings>& json_fields(const Settings*) {
    // Lists all 19 members; a member added to the struct needs its own entry here to be tied to a
    // key. The first three are declared with req, the rest with opt.
    static const json::Fields<Settings> f(
        "struct Config",
        {json::req<&Settings::device_id>("device_id"), json::req<&Settings::server_url>("server_url"),
         json::req<&Settings::name>("name"), json::opt<&Settings::bot_username>("bot_username"),
         json::opt<&Settings::miniapp_short_name>("miniapp_short_name"), json::opt<&Settings::lang>("lang"),
         json::opt<&Settings::autostart>("autostart"), json::opt<&Settings::autostart_offer>("autostart_offer"),
         json::opt<&Settings::log_level>("log_level"), json::opt<&Settings::auto_update>("auto_update"),
         json::opt<&Settings::game_only>("game_only"), json::opt<&Settings::game_only_for_guests>("game_only_for_guests"),
         json::opt<&Settings::game_helper>("game_helper"), json::opt<&Settings::game_launch_exe>("game_launch_exe"),
         json::opt<&Settings::game_launch_learned>("game_launch_learned"), json::opt<&Settings::game>("game"),
         json::opt<&Settings::input_not_reaching>("input_not_reaching"), json::opt<&Settings::paused>("paused"),
         json::opt<&Settings::hotkeys>("hotkeys")});
    return f;
}

// In a raw string the doubled backslashes stay doubled, which is JSON's escape for a single one.
// Of the 19 keys in the table 16 are present: game_only_for_guests, game_launch_learned and
// input_not_reaching are left out, and three others are null, so absent and null values are both
// part of the timed work.
const char* kSettings = R"({
  "device_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "server_url": "wss://backend.example.net/ws/agent",
  "name": "Гостиная PC",
  "bot_username": null,
  "miniapp_short_name": null,
  "lang": "auto",
  "autostart": true,
  "autostart_offer": "answered",
  "log_level": "debug",
  "auto_update": true,
  "game_only": true,
  "game_helper": true,
  "game_launch_exe": "C:\\Games\\Launcher\\launcher.exe",
  "game": {
    "exe_path": "C:\\Games\\Game\\bin\\game.exe",
    "window_class": "UnrealWindow",
    "display_name": "The Game"
  },
  "paused": true,
  "hotkeys": {
    "end_session": "Ctrl+F3",
    "pause": null
  }
})";

void BM_StrictReaderSettings(benchmark::State& state) {
    for (auto _ : state) {
        auto s = json::from_str<Settings>(kSettings);
        benchmark::DoNotOptimize(s);
    }
    // Gives a throughput in bytes a second. strlen counts bytes rather than letters, so each
    // Cyrillic letter of the name counts as two in UTF-8.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::strlen(kSettings)));
}
BENCHMARK(BM_StrictReaderSettings);

// Stops at the generic tree and fills no Settings, so its time leaves out the binding to members
// that the reader above also does.
void BM_NlohmannParseSettings(benchmark::State& state) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(kSettings);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::strlen(kSettings)));
}
BENCHMARK(BM_NlohmannParseSettings);

void BM_Base64UrlDecodeKey(benchmark::State& state) {
    std::vector<std::uint8_t> key(32);
    // A fixed pattern that gives the same key in each run: 3, 10, 17 and so on up to 31 * 7 + 3 =
    // 220, which still fits a byte, so the cast cuts nothing off.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Encoded once before the loop, so only decoding is timed. 32 bytes are 256 bits, which take
    // 43 base64 digits of 6 bits.
    const std::string text = base64url_encode(key);
    for (auto _ : state) {
        auto bytes = base64url_decode(text);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_Base64UrlDecodeKey);

}  // namespace

BENCHMARK_MAIN();
