/*
 * Turns the app's settings into the config text of a report and a summary of how that text was
 * made. The work has two steps: the shared settings are first copied under their mutex, then the
 * entry is built from the copy, or from the file on disk when that can be read, with no lock held.
 * Building narrows the data in a fixed order: members are filtered by name, account folders in the
 * game paths are rewritten, and the printed text goes through the secrets mask last. A failed read
 * or parse does not stop the report; it is logged and another source or a null value takes its
 * place.
 */
#include "app/src/diagnostics/package/config_entry.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "app/src/diagnostics/package/log_files.hpp"
#include "app/src/diagnostics/package/mask.hpp"
#include "base/ascii.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "platform/files.hpp"

namespace halvern::app::diagnostics::package {

namespace {

// Only config_for_report logs under this target; the packing step uses kPackageTarget.
constexpr std::string_view kDiagnosticsTarget = "halvern_app_lib::diagnostics";

// An allow-list of top-level names: a member added to the config stays out of reports until it is
// named here. A listed object such as "game" is kept with everything inside it.
constexpr std::array<std::string_view, 15> kReportConfigFields = {
    "device_id",   "server_url",           "name",        "bot_username",    "miniapp_short_name",
    "lang",        "autostart",            "log_level",   "auto_update",     "game_only",
    "game_only_for_guests", "game_helper", "game_launch_exe", "game_launch_learned", "game",
};
// Dotted paths into the kept members. The first part of each must also be in kReportConfigFields,
// or the walk finds nothing to mask.
constexpr std::array<std::string_view, 3> kMaskedGamePaths = {"game.exe_path", "game_launch_exe",
                                                              "game_launch_learned"};
// The account folder's parent as Windows and this machine name it, in the
// probe's form (lower case, backslashes).
constexpr std::array<std::string_view, 2> kAccountMarkers = {"\\users\\", "\\home\\"};

std::string list_text(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + names[i] + "\"";
    }
    return out + "]";
}

base::json::Value text_array(const std::vector<std::string>& names) {
    base::json::Array a;
    for (const auto& n : names) a.emplace_back(n);
    return a;
}

// Through the file layer's one reading: never through a link, never from a
// pipe or another user's file, and never more than the limit, however the
// file grows.
std::expected<base::json::Value, std::string> read_config_file(const std::filesystem::path& path) {
    auto opened = platform::real_files().open_record(path);
    if (!opened) return std::unexpected(opened.error().display());
    // One byte past the limit is asked for, so that an oversized file shows itself: 1,048,576
    // bytes pass, 1,048,577 are refused.
    auto text = (*opened)->read(kConfigReadLimit + 1);
    if (!text) return std::unexpected(text.error().display());
    if (text->size() > kConfigReadLimit) {
        // The status and the bytes read can disagree while a file grows, so the larger number is
        // reported. The text ends up in the summary's source, as in "memory (2000000 bytes)".
        const std::uint64_t size = std::max<std::uint64_t>((*opened)->status().size, text->size());
        return std::unexpected(std::to_string(size) + " bytes");
    }
    auto parsed = base::json::parse(*text);
    if (!parsed) return std::unexpected(parsed.error().display());
    return std::move(*parsed);
}

}  // namespace

base::json::Value sorted_members(base::json::Value value) {
    if (value.is_object()) {
        auto& obj = value.as_object();
        for (auto& m : obj) m.second = sorted_members(std::move(m.second));
        std::stable_sort(obj.begin(), obj.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    } else if (value.is_array()) {
        // Elements keep their order, which carries meaning in an array; only objects inside them
        // are sorted.
        for (auto& v : value.as_array()) v = sorted_members(std::move(v));
    }
    return value;
}

// Searches in probe but copies from text. Each character is replaced by exactly one, so offsets
// agree and the output keeps the original case and slashes. "C:\Users\Ann\game.exe" hits at 2, the
// name runs from 9 up to 12, and the result is "C:\Users\<user>\game.exe".
MaskedText mask_account_folder(std::string_view text) {
    std::string probe(text);
    for (char& c : probe) {
        c = c == '/' ? '\\' : base::ascii_lower(c);
    }
    MaskedText out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = std::string::npos;
        std::size_t marker_len = 0;
        // The earliest marker wins; an absent one gives npos, which is never below hit.
        for (auto m : kAccountMarkers) {
            std::size_t at = probe.find(m, pos);
            if (at < hit) {
                hit = at;
                marker_len = m.size();
            }
        }
        if (hit == std::string::npos) {
            out.text.append(text.substr(pos));
            return out;
        }
        const std::size_t a = hit + marker_len;
        std::size_t b = probe.find('\\', a);
        if (b == std::string::npos) b = text.size();
        out.text.append(text.substr(pos, a - pos));
        if (b > a) {
            out.text.append("<user>");
            out.changed = true;
        }
        // Going on at the separator, not past it, lets it open the next marker. b is never below
        // a, so each round moves forward.
        pos = b;
    }
}

ConfigForReport config_for_report(core::agent::SharedSettings& settings) {
    ConfigForReport out;
    std::string text;
    {
        // The lock covers the copying and serializing only; parsing the text waits until it is
        // released.
        std::lock_guard lock(settings.mutex);
        const auto& config = settings.settings.config;
        out.device_id = config.device_id;
        out.server_url = config.server_url;
        // The path held by the settings wins over the one stored in the config.
        out.config_path = settings.settings.path ? settings.settings.path : config.path;
        text = core::config::serialize_config(config);
    }
    auto parsed = base::json::parse(text);
    if (!parsed) {
        // The config stays null here. If the file cannot be read later either, the entry becomes
        // an empty object.
        HLOG_WARN(kDiagnosticsTarget, "diagnostics: the config in memory not serialized: " + parsed.error().display());
    } else {
        out.config = std::move(*parsed);
    }
    return out;
}

ReportConfigEntry config_json_for_report(const std::optional<std::filesystem::path>& config_path,
                                         const base::json::Value& config) {
    base::json::Value source;
    std::string source_text;
    if (!config_path) {
        HLOG_DEBUG(kPackageTarget, "diagnostics: the app has no config.json path; its config in memory goes");
        source = config;
        source_text = "memory";
    } else if (auto read = read_config_file(*config_path)) {
        source = std::move(*read);
        source_text = "file";
    } else {
        HLOG_WARN(kPackageTarget,
                  "diagnostics: config.json not read (" + read.error() + "); the app's config in memory goes instead");
        source = config;
        source_text = "memory (" + read.error() + ")";
    }

    base::json::Object kept;
    std::vector<std::string> left_out;
    if (!source.is_object()) {
        // kept stays empty, so an entry is still made, with this marker in fields_left_out to
        // explain it.
        left_out.emplace_back("<not an object>");
    } else {
        auto obj = std::move(source.as_object());
        // Sorting before the split puts both the kept members and the names left out in byte
        // order.
        std::stable_sort(obj.begin(), obj.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& m : obj) {
            if (std::find(kReportConfigFields.begin(), kReportConfigFields.end(), m.first) != kReportConfigFields.end()) {
                kept.emplace_back(m.first, sorted_members(std::move(m.second)));
            } else {
                left_out.push_back(m.first);
            }
        }
        if (!left_out.empty()) {
            HLOG_DEBUG(kPackageTarget, "diagnostics: config.json fields not in the report's list, left out",
                       {"fields", list_text(left_out)});
        }
    }

    std::vector<std::string> masked;
    // Walks each path one part at a time. "game.exe_path" first finds "game", which must be an
    // object, then looks for "exe_path" inside it; a missing part or a value that is not a string
    // skips the path.
    for (auto path : kMaskedGamePaths) {
        base::json::Object* at = &kept;
        base::json::Value* value = nullptr;
        std::string_view rest = path;
        bool found = true;
        while (found) {
            std::size_t dot = rest.find('.');
            std::string_view name = rest.substr(0, dot);
            auto it = std::find_if(at->begin(), at->end(), [&](const auto& m) { return m.first == name; });
            if (it == at->end()) {
                found = false;
                break;
            }
            value = &it->second;
            if (dot == std::string_view::npos) break;
            if (!value->is_object()) {
                found = false;
                break;
            }
            at = &value->as_object();
            rest = rest.substr(dot + 1);
        }
        if (!found || !value || !value->is_string()) continue;
        auto m = mask_account_folder(value->as_string());
        if (m.changed) {
            // value points into kept, so this changes the report's member itself. kept must not
            // gain or lose members while such a pointer is in use.
            value->as_string() = std::move(m.text);
            masked.emplace_back(path);
        }
    }
    HLOG_DEBUG(kPackageTarget,
               "diagnostics: config.json's game paths with the account's folder masked (none: no path under Users)",
               {"fields", list_text(masked)});

    ReportConfigEntry out;
    std::uint64_t secrets = 0;
    // The mask works on printed text, so it runs after all changes to the members; kept is moved
    // from here on.
    out.text = mask_text(base::json::to_string(base::json::Value(std::move(kept)), base::json::Style::Pretty), secrets);
    note_masked("config.json", secrets);
    out.summary.emplace_back("fields_left_out", text_array(left_out));
    out.summary.emplace_back("source", source_text);
    out.summary.emplace_back("user_folder_masked", text_array(masked));
    return out;
}

}  // namespace halvern::app::diagnostics::package
