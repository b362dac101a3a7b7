#include "core/state/config/settings_load.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/log/log.hpp"
#include "base/quote.hpp"
#include "base/uuid.hpp"
#include "core/state/config/damaged_copy.hpp"
#include "core/state/config/device_name.hpp"
#include "core/state/config/log_level.hpp"
#include "core/state/config/log_targets.hpp"
#include "core/state/config/safe_writer.hpp"
#include "core/state/config/settings_writer.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/instance_gate.hpp"
#include "protocol/checks.hpp"

namespace halvern::core::config {

namespace {

// Reads and parses one settings file: "read {}" or "parse config.json".
base::Result<Config> read_settings_file(const std::filesystem::path& path, const std::filesystem::path& shown,
                                        const Disk& disk) {
    auto text = disk.files->read(path);
    if (!text) return std::unexpected(text.error().error.context(fmt::format("read {}", shown.string())));
    if (!i18n::is_valid_utf8(*text)) {
        return std::unexpected(base::Error("stream did not contain valid UTF-8").context(
            fmt::format("read {}", shown.string())));
    }
    auto config = deserialize_config(*text);
    if (!config) return std::unexpected(config.error().to_error().context("parse config.json"));
    // A record that names no device the server knows this PC as is no
    // sound record.
    if (!protocol::is_device_id(config->device_id)) {
        return std::unexpected(base::Error(fmt::format("its device_id {} is not of the form of a device id",
                                                       base::quoted(config->device_id))));
    }
    return std::move(*config);
}

bool exists_as_file(const std::filesystem::path& path, const Disk& disk) {
    auto st = disk.files->status(path);
    return st && st->exists && !st->is_directory;
}

// An in-place write that a crash cut short leaves config.json broken and
// the whole text in its copy beside it; the copy then stands in for the
// file, which is put right from it.
std::optional<Config> recover_from_in_place_copy(const std::filesystem::path& path, const base::Error* broken,
                                                 const Disk& disk, bool held) {
    auto copy_path = in_place_copy_path(path);
    if (!exists_as_file(copy_path, disk)) return std::nullopt;
    auto copy = read_settings_file(copy_path, copy_path, disk);
    if (!copy) {
        HLOG_WARN(kConfigTarget, fmt::format("config: the copy kept for an in-place write is unreadable too ({})",
                                       copy.error().display()),
                  {"copy", copy_path.string()});
        return std::nullopt;
    }
    HLOG_WARN(kConfigTarget,
              fmt::format("config: config.json was cut short while it was written over in place ({}); restored "
                          "from the whole copy kept beside it",
                          broken ? broken->display() : std::string("the file is missing")),
              {"path", path.string()}, {"copy", copy_path.string()});
    // Put right once this launch is the instance: the running one may be
    // inside that very write.
    auto put_right = [path, copy_path, text = serialize_config(*copy), disk] {
        if (auto saved = write_file_replacing(path, text, disk); !saved) {
            HLOG_WARN(kConfigTarget, fmt::format("restored config not saved: {}", saved.error().display()));
        } else {
            discard_temp_file(copy_path, "the file is whole again", disk);
        }
    };
    if (held) {
        platform::when_the_instance(std::move(put_right));
    } else {
        put_right();
    }
    return std::move(*copy);
}

// What stood at config.json when it did not read: its bytes, or (`not_own`)
// what was no file of this user's to read (a link, a pipe, another user's
// file …), which is moved aside as a name, never read or copied.
struct Damaged {
    std::string bytes;
    bool not_own = false;
};

// The repairs' saves. A launch that may be handed to a running instance
// saves none of them: the record is repaired in memory, and saved once this
// launch is the instance (the checks' "not saved" lines are then the
// waiting save's).
struct Saves {
    const Disk& disk;
    bool held = false;
    bool waiting = false;
    // The damaged config.json that is set aside, with the repaired record
    // written in its place, once this launch is the instance.
    std::optional<Damaged> set_aside_waits;
};

base::Result<void> save(const Config& c, Saves& saves) {
    if (saves.held) {
        saves.waiting = true;
        return {};
    }
    return write_config(c, *c.path, saves.disk);
}

void check_server_address(Config& c, Saves& saves) {
    auto reason = server_address_replacement(c.server_url);
    if (!reason) return;
    std::string production = production_server_url();
    HLOG_INFO(kConfigTarget, fmt::format("config: {}", *reason), {"from", c.server_url}, {"to", production});
    c.server_moved_from = c.server_url;
    c.server_url = production;
    if (auto r = save(c, saves); !r) {
        HLOG_WARN(kConfigTarget, fmt::format("migrated server address not saved: {}", r.error().display()));
    }
}

void check_log_level(Config& c, Saves& saves) {
    if (!c.log_level) return;
    std::string stored = *c.log_level;
    auto level = parse_log_level(stored);
    if (!level) {
        HLOG_DEBUG(kConfigTarget, "config: log level not known to this build; kept as it is", {"stored", stored});
        return;
    }
    Level three = three_level_form(*level);
    std::string word(log::level_name(three));
    if (stored == word) return;
    HLOG_INFO(kConfigTarget, "config: log level rewritten in the three-level form", {"from", stored}, {"to", word});
    c.log_level = word;
    std::optional<std::string> not_saved;
    if (auto r = save(c, saves); !r) {
        not_saved = r.error().display();
        HLOG_WARN(kConfigTarget, fmt::format("rewritten log level not saved: {}", *not_saved));
    }
    c.log_level_rewrite = LogLevelRewrite{stored, not_saved, three};
}

void check_device_name(Config& c, Saves& saves, const platform::Environment& env) {
    std::string stored = c.name;
    auto valid = validate_device_name(stored);
    if (valid && *valid == stored) return;
    if (valid) {
        HLOG_INFO(kConfigTarget, "config: whitespace around the device name trimmed", {"from", stored}, {"to", *valid});
        c.name = *valid;
    } else {
        auto cleaned = clean_device_name(stored);
        std::string repaired = cleaned ? std::move(*cleaned) : default_device_name(env);
        HLOG_WARN(kConfigTarget,
                  fmt::format("config: the stored device name is not a valid one ({}); repaired",
                              valid.error().display()),
                  {"from", stored}, {"to", repaired}, {"why", valid.error().code()});
        c.name = std::move(repaired);
    }
    if (auto r = save(c, saves); !r) {
        HLOG_WARN(kConfigTarget, fmt::format("repaired device name not saved: {}", r.error().display()));
    }
}

void report_game_only(const Config& c) {
    if (c.game_only_for_guests) {
        HLOG_DEBUG(kConfigTarget,
                   fmt::format("config: «Только для гостей» is on: {}",
                               c.game_only ? "game-only applies to guests' sessions only; the owner's get the whole "
                                             "desktop (each session decided by its viewer's role)"
                                           : "nothing to apply while game-only is off"),
                   {"game_only", c.game_only});
    }
    if (c.game_only) {
        if (!c.game) {
            HLOG_WARN(kConfigTarget,
                      "config: game-only is on and no game is bound: sessions get black frames until a game is chosen");
            return;
        }
        const auto& g = *c.game;
        const char* missing = i18n::trim_unicode(g.exe_path).empty()       ? "the bound exe path is empty"
                              : i18n::trim_unicode(g.window_class).empty() ? "the bound window class is empty"
                                                                           : nullptr;
        if (missing) {
            HLOG_WARN(kConfigTarget,
                      fmt::format("config: game-only is on, but the bound game can match no window ({}): sessions "
                                  "get black frames",
                                  missing),
                      {"exe", g.exe_path}, {"class", g.window_class});
        } else {
            HLOG_DEBUG(kConfigTarget, "config: game-only is on: sessions show this game's window only",
                       {"game", game_label(g)}, {"exe", g.exe_path}, {"class", g.window_class});
        }
    } else if (c.game) {
        HLOG_DEBUG(kConfigTarget, "config: game-only is off (a game stays bound for when it is turned on)",
                   {"game", game_label(*c.game)});
    }
}

// The device id another record of the PC's names, when it is of the form
// this program writes; none otherwise.
std::optional<RecordedDeviceId> recorded_device_id(const DeviceIdElsewhere& elsewhere) {
    if (!elsewhere) return std::nullopt;
    auto recorded = elsewhere();
    if (!recorded || !protocol::is_device_id(recorded->device_id)) return std::nullopt;
    return recorded;
}

// No config.json: a new device's settings. The device id is new only when
// no other record of the PC's names one: a PC that ran and paired keeps
// being the device its browsers paired with.
base::Result<Config> settings_for_missing_file(const std::filesystem::path& path, const Disk& disk,
                                               const platform::Environment& env, const DeviceIdElsewhere& elsewhere,
                                               bool held) {
    auto recorded = recorded_device_id(elsewhere);
    Config c;
    if (recorded) {
        c.device_id = std::move(recorded->device_id);
    } else {
        auto id = base::uuid_v4(*disk.random);
        if (!id) return std::unexpected(id.error().context("create a device id"));
        c.device_id = *id;
    }
    c.server_url = production_server_url();
    c.name = default_device_name(env);
    c.path = path;
    if (!held) {
        if (auto r = write_config(c, path, disk); !r) return std::unexpected(r.error());
    } else {
        // Written once this launch is the instance.
        platform::when_the_instance([c, path, disk] {
            if (auto r = write_config(c, path, disk); !r) {
                HLOG_WARN(kConfigTarget, fmt::format("new settings not saved: {}", r.error().display()));
            }
        });
    }
    if (recorded) {
        c.recreated = SettingsRecreated{std::move(recorded->record)};
        return c;
    }
    HLOG_INFO(kConfigTarget, fmt::format("wrote default config at {}: a new device", path.string()),
              {"device_id", c.device_id});
    c.new_device = true;
    return c;
}

// What a settings text that does not read still gives: the whole record
// when only required members are missing (they take a new device's
// values), else a new device's record. Either keeps the device id the text
// still holds, else the one another record of the PC's names; only when
// neither has one is the id new.
base::Result<Config> salvage_settings(std::string_view text, SettingsSetAside& note, const Disk& disk,
                                      const platform::Environment& env, const DeviceIdElsewhere& elsewhere) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto value = i18n::is_valid_utf8(text) ? base::json::parse(text)
                                           : std::expected<base::json::Value, base::json::JsonError>(
                                                 std::unexpected(base::json::JsonError{}));
    std::optional<std::string> kept_id;
    if (value && value->is_object()) {
        // Only the form this program writes: anything else names no
        // device the server knows this PC as.
        if (const auto* id = value->find("device_id");
            id && id->is_string() && protocol::is_device_id(id->as_string())) {
            kept_id = id->as_string();
        }
    }
    if (!value) kept_id = device_id_before_damage(text);
    if (!kept_id) {
        if (auto recorded = recorded_device_id(elsewhere)) {
            kept_id = std::move(recorded->device_id);
            note.device_id_from = std::move(recorded->record);
        }
    }
    auto fresh_id = base::uuid_v4(*disk.random);
    if (!fresh_id) return std::unexpected(fresh_id.error().context("create a device id"));
    note.device_id_kept = kept_id.has_value();
    if (value && value->is_object()) {
        auto& members = value->as_object();
        auto fill = [&](std::string_view key, std::string fallback) {
            if (!value->find(key)) members.emplace_back(std::string(key), base::json::Value(std::move(fallback)));
        };
        // A device id of another form gives way to the one chosen above.
        for (auto& [key, member] : members) {
            if (key == "device_id" && member.is_string()) member = base::json::Value(kept_id.value_or(*fresh_id));
        }
        fill("device_id", kept_id.value_or(*fresh_id));
        fill("server_url", production_server_url());
        fill("name", default_device_name(env));
        if (auto whole = deserialize_config(base::json::to_nlohmann(*value).dump())) {
            note.settings_kept = true;
            return std::move(*whole);
        }
    }
    Config c;
    c.device_id = kept_id.value_or(*fresh_id);
    c.server_url = production_server_url();
    c.name = default_device_name(env);
    return c;
}

// What is no file of this user's at config.json is moved, as a name, to
// "config.json.damaged-{stamp}" (the file a link names stays as it was),
// and `repaired` is put in its place: the new name.
base::Result<std::optional<std::filesystem::path>> move_not_own_aside(const std::filesystem::path& path,
                                                                      const Config& repaired, const Disk& disk) {
    auto moved = set_not_own_aside(path, disk.clock->wall_unix_ms(), disk);
    if (!moved) {
        return base::fail(fmt::format("config: config.json is no file of this user's and could not be moved aside "
                                      "({}); the start stops with it as it is",
                                      moved.error().display()));
    }
    if (auto saved = write_config(repaired, path, disk); !saved) {
        return base::fail(fmt::format("config: no record in place of the damaged config.json: {}",
                                      saved.error().display()));
    }
    return std::move(*moved);
}

// Keeps the damaged bytes beside config.json and puts `repaired` in its
// place: the copy's path. The file must still hold the bytes this launch
// read: a copy of the program that ran meanwhile may have written it whole,
// and that record is left as it is (no path then).
base::Result<std::optional<std::filesystem::path>> put_damaged_file_aside(const std::filesystem::path& path,
                                                                          const Damaged& damaged,
                                                                          const Config& repaired, const Disk& disk) {
    if (damaged.not_own) return move_not_own_aside(path, repaired, disk);
    if (auto now = disk.files->read(path); !now || *now != damaged.bytes) {
        HLOG_WARN(kConfigTarget, "config: config.json changed since this launch read it damaged (another copy of the "
                                 "program wrote it); it is left as it is",
                  {"path", path.string()});
        return std::optional<std::filesystem::path>();
    }
    auto kept = keep_damaged_copy(path, damaged.bytes, disk.clock->wall_unix_ms(), disk);
    if (!kept) {
        return base::fail(fmt::format("config: config.json does not read and could not be set aside ({}); the start "
                                      "stops with the file as it is",
                                      kept.error().display()));
    }
    if (auto saved = write_config(repaired, path, disk); !saved) {
        return base::fail(fmt::format("config: no record in place of the damaged config.json: {}",
                                      saved.error().display()));
    }
    return std::move(*kept);
}

// A file that read from the disk but is no settings record: its bytes are
// kept beside it and a record that starts the program takes its place, so
// one damaged file does not stop every start. What is no file of this
// user's (a link, a pipe, a folder, another user's file) is set aside the
// same way, as a name, unread. A file of its own that cannot even be read
// (no right to it, a failing disk) is left alone: the start stops. A
// launch that may be handed to a running instance only repairs the record
// in memory: the file is set aside once it is the instance (see
// `set_aside_once_the_instance`).
std::optional<Config> set_damaged_file_aside(const std::filesystem::path& path, const base::Error& why,
                                             Saves& saves, const platform::Environment& env,
                                             const DeviceIdElsewhere& elsewhere) {
    const Disk& disk = saves.disk;
    auto text = disk.files->read(path);
    Damaged damaged;
    if (text) {
        damaged.bytes = std::move(*text);
    } else if (text.error().kind == platform::FileErrorKind::NotOwnFile) {
        // Nothing of it is read: not even a device id is taken from what
        // another user may have put there.
        damaged.not_own = true;
    } else {
        return std::nullopt;
    }
    SettingsSetAside note{{}, why.display(), false, false, {}};
    auto c = salvage_settings(damaged.bytes, note, disk, env, elsewhere);
    if (!c) {
        HLOG_WARN(kConfigTarget, fmt::format("config: no record in place of the damaged config.json: {}",
                                             c.error().display()));
        return std::nullopt;
    }
    c->path = path;
    c->set_aside = std::move(note);
    if (saves.held) {
        saves.set_aside_waits = std::move(damaged);
        return std::move(*c);
    }
    auto copy = put_damaged_file_aside(path, damaged, *c, disk);
    if (!copy) {
        HLOG_WARN(kConfigTarget, copy.error().display());
        return std::nullopt;
    }
    if (*copy) c->set_aside->copy = **copy;
    return std::move(*c);
}

// The setting aside that waits, with the record as the load repaired it:
// the damaged file kept, the record in its place and the warning said, or
// the start stopped.
void set_aside_once_the_instance(const Config& c, Damaged damaged, const Disk& disk) {
    (void)platform::when_the_instance_or_stop(
        [repaired = c, damaged = std::move(damaged), disk]() mutable -> base::Result<void> {
            auto copy = put_damaged_file_aside(*repaired.path, damaged, repaired, disk);
            if (!copy) return std::unexpected(std::move(copy.error()));
            if (*copy) {
                repaired.set_aside->copy = **copy;
                report_settings_set_aside(repaired);
            }
            return {};
        });
}

}  // namespace

std::optional<std::string> device_id_before_damage(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // The strict reader goes member by member and stops where the text
    // does; what it read whole before that is as good as in a sound file.
    base::json::Reader r(text);
    if (r.peek_ws() != '{' || !r.enter()) return std::nullopt;
    r.eat();
    bool first = true;
    std::string key;
    while (r.next_key(key, first)) {
        if (!r.parse_colon()) return std::nullopt;
        if (key != "device_id") {
            if (!r.parse_value(nullptr)) return std::nullopt;
            continue;
        }
        if (r.peek_ws() != '"') return std::nullopt;
        r.eat();
        std::string id;
        if (!r.parse_string(id)) return std::nullopt;
        // Only the form this program writes: a byte of the damage inside
        // the id would make it another device's, and nobody would be told.
        if (!protocol::is_device_id(id)) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

void report_settings_set_aside(const Config& c) {
    if (!c.set_aside) return;
    const auto& a = *c.set_aside;
    if (a.copy.empty()) {
        HLOG_DEBUG(kConfigTarget,
                   fmt::format("config: config.json did not read ({}); it is set aside once this launch is the "
                               "instance",
                               a.why),
                   {"device_id", c.device_id});
        return;
    }
    std::string what = a.settings_kept ? "its settings are kept, what it lacked at a new device's values"
                                       : "a new device's settings are in its place";
    if (!a.device_id_kept) {
        what += ", with a new device id: the server sees this PC as a new device, and every browser paired with it "
                "must pair again";
    } else if (!a.device_id_from.empty()) {
        what += fmt::format(", with its device id as {} holds it", a.device_id_from);
    } else if (!a.settings_kept) {
        what += ", with its device id";
    }
    HLOG_WARN(kConfigTarget,
              fmt::format("config: config.json did not read ({}); the damaged file is kept as {} and {}", a.why,
                          a.copy.filename().string(), what),
              {"copy", a.copy.string()}, {"device_id", c.device_id});
}

void report_settings_recreated(const Config& c) {
    if (!c.recreated) return;
    HLOG_WARN(kConfigTarget,
              fmt::format("config: config.json was missing; a new device's settings are in its place, with its "
                          "device id as {} holds it",
                          c.recreated->device_id_from),
              {"path", c.path ? c.path->string() : std::string("-")}, {"device_id", c.device_id});
}

base::Result<Config> load_config(const std::filesystem::path& data_dir, const Disk& disk,
                                 const platform::Environment& env, const DeviceIdElsewhere& elsewhere) {
    const auto path = data_dir / "config.json";
    Saves saves{disk, platform::writes_held(), false, std::nullopt};
    clear_on_first_read(path, disk);

    auto st = disk.files->status(path);
    if (!st) return std::unexpected(st.error().error.context(fmt::format("read {}", path.string())));

    Config c;
    if (!st->exists) {
        auto recovered = recover_from_in_place_copy(path, nullptr, disk, saves.held);
        if (!recovered) return settings_for_missing_file(path, disk, env, elsewhere, saves.held);
        c = std::move(*recovered);
    } else {
        auto read = read_settings_file(path, path, disk);
        if (!read) {
            auto recovered = recover_from_in_place_copy(path, &read.error(), disk, saves.held);
            if (!recovered) recovered = set_damaged_file_aside(path, read.error(), saves, env, elsewhere);
            if (!recovered) return read;
            c = std::move(*recovered);
        } else {
            c = std::move(*read);
            // A copy left after the file was made whole again.
            if (auto copy = in_place_copy_path(path); exists_as_file(copy, disk)) {
                platform::when_the_instance([copy, disk] { discard_temp_file(copy, "the file is whole", disk); });
            }
        }
    }
    HLOG_DEBUG(kConfigTarget, "config loaded", {"path", path.string()});
    c.path = path;

    check_server_address(c, saves);
    check_log_level(c, saves);
    check_device_name(c, saves, env);
    report_game_only(c);
    if (saves.set_aside_waits) {
        set_aside_once_the_instance(c, std::move(*saves.set_aside_waits), disk);
    } else if (saves.waiting) {
        platform::when_the_instance([repaired = c, disk] {
            if (auto r = write_config(repaired, *repaired.path, disk); !r) {
                HLOG_WARN(kConfigTarget, fmt::format("repaired settings not saved: {}", r.error().display()));
            }
        });
    }
    return c;
}

}  // namespace halvern::core::config
