#include "app/src/window/game_only/game_picker.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "capture/game/finder.hpp"
#include "capture/game/texts.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::game_only {
namespace {

constexpr std::string_view kGame = "halvern_capture::game";
constexpr std::string_view kSystem = "halvern_app_lib::system";

bool shell_class(std::string_view cls) {
    return cls == "Shell_TrayWnd" || cls == "Shell_SecondaryTrayWnd" || cls == "Progman" || cls == "WorkerW";
}

std::string driver_text(bool failed, std::optional<fakerinput_setup::DriverState> state) {
    if (failed) return "Failed";
    if (!state) return "NotYetRead";
    constexpr const char* names[] = {"NotInstalled", "Installed", "InstalledExternal", "Broken"};
    return fmt::format("Read({})", names[static_cast<int>(*state)]);
}

}  // namespace

base::Result<std::vector<GamePickerEntry>> list_game_windows(const PickerParts& parts) {
    auto fail = [](const base::Error& e) {
        HLOG_WARN(kSystem, fmt::format("game picker: windows not listed: {}", e.display()));
        return std::unexpected(e);
    };
    auto names = parts.windows.process_names();
    if (!names) return fail(names.error());
    std::map<std::uint32_t, base::Result<std::string>> paths;
    auto list = parts.windows.top_level_windows();
    if (!list) return fail(list.error());
    std::vector<GamePickerEntry> kept;
    std::uint64_t left_out_unreadable = 0;
    for (platform::WindowId w : *list) {
        if (!parts.windows.visible(w) || parts.windows.has_owner(w) || parts.windows.tool_window(w)) continue;
        if (parts.windows.cloaked(w).value_or(false)) continue;
        std::uint32_t pid = parts.windows.window_pid(w);
        if (pid == 0 || pid == parts.own_pid) continue;
        std::string cls = parts.windows.window_class(w);
        if (shell_class(cls)) continue;
        std::string title = parts.windows.window_title(w);
        if (i18n::trim_unicode(title).empty() && capture::bounds_area(parts.windows.bounds(w)) <= 76'799) continue;
        auto it = paths.find(pid);
        if (it == paths.end()) it = paths.emplace(pid, parts.windows.process_image_path(pid)).first;
        if (!it->second) {
            ++left_out_unreadable;
            HLOG_DEBUG(kGame,
                       fmt::format("game picker: a window left out, its exe path could not be read: {}",
                                   it->second.error().display()),
                       {"pid", pid}, {"class", cls});
            continue;
        }
        GamePickerEntry e;
        e.exe_path = *it->second;
        auto name = names->find(pid);
        e.exe_name = name != names->end() ? name->second : capture::exe_file_name(e.exe_path);
        e.window_class = std::move(cls);
        e.title = std::move(title);
        e.hwnd = w;
        e.pid = pid;
        kept.push_back(std::move(e));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const GamePickerEntry& a, const GamePickerEntry& b) {
        auto ka = std::pair{capture::unicode_lower(a.exe_name), capture::unicode_lower(a.title)};
        auto kb = std::pair{capture::unicode_lower(b.exe_name), capture::unicode_lower(b.title)};
        return ka < kb;  // byte order of UTF-8, shorter first on a common prefix
    });
    HLOG_DEBUG(kGame, "game picker: windows listed", {"listed", kept.size()}, {"left_out_unreadable", left_out_unreadable});

    bool failed = parts.driver.check_failed();
    std::optional<fakerinput_setup::DriverState> state = failed ? std::nullopt : parts.driver.last_state();
    bool missing = !failed && state && (*state == fakerinput_setup::DriverState::NotInstalled || *state == fakerinput_setup::DriverState::Broken);
    std::uint64_t labelled = 0, unreadable = 0;
    if (missing) {
        for (auto& e : kept) {
            auto info = parts.processes.window_process_info(e.hwnd);
            const base::Result<bool>* bad = !info.window_elevated ? &info.window_elevated
                                            : !info.agent_elevated ? &info.agent_elevated
                                                                   : nullptr;
            if (bad) {
                ++unreadable;
                HLOG_DEBUG(kSystem,
                           fmt::format("game picker: whether the window runs as administrator could not be read ({}); "
                                       "no label",
                                       bad->error().display()),
                           {"exe", e.exe_name}, {"pid", e.pid});
                continue;
            }
            e.needs_driver = *info.window_elevated && !*info.agent_elevated;
            if (e.needs_driver) {
                ++labelled;
                HLOG_DEBUG(kSystem,
                           "game picker: «Нужен драйвер» beside a window that runs as administrator (this agent does "
                           "not, and the driver is missing)",
                           {"exe", e.exe_name}, {"pid", e.pid});
            }
        }
    }
    HLOG_DEBUG(kSystem,
               fmt::format("game picker: «Нужен драйвер» decided{}",
                           missing ? "" : " (the driver is not known to be missing: no labels, no process looked at)"),
               {"driver", driver_text(failed, state)}, {"driver_missing", missing}, {"listed", kept.size()},
               {"labelled", labelled}, {"unreadable", unreadable});
    return kept;
}

std::string picker_reply(const std::vector<GamePickerEntry>& entries) {
    base::json::Writer w;
    w.begin_array();
    for (const auto& e : entries) {
        w.begin_object()
            .member("exe_path", e.exe_path)
            .member("exe_name", e.exe_name)
            .member("window_class", e.window_class)
            .member("title", e.title)
            .member("needs_driver", e.needs_driver)
            .end_object();
    }
    w.end_array();
    return w.take();
}

}  // namespace halvern::app::game_only
