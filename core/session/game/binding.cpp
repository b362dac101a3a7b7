#include "core/session/game/binding.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "capture/game/texts.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::game {
namespace {

constexpr std::string_view kBindingTarget = "halvern_core::game";

int score(const WindowFacts& f) {
    if (!f.visible) return 0;
    if (f.minimized || f.cloaked || f.area == 0) return 1;
    return 3;
}

std::string cut_title(const std::string& title) {
    std::string out;
    std::size_t pos = 0, n = 0;
    while (pos < title.size()) {
        if (n == 80) return out + "…";
        base::append_utf8(out, base::next_code_point(title, pos));
        ++n;
    }
    return out;
}

}  // namespace

BindOutcome bind_game_window(BindingMemory& memory, const std::optional<config::GameBinding>& game,
                             const std::vector<WindowFacts>& windows) {
    if (!game) return {std::nullopt, "no game is bound", GameWindowState::absent};
    std::erase_if(memory.reported, [&](const auto& pair) {
        for (const auto& w : windows) {
            if (w.hwnd == pair.first) return false;
        }
        return true;
    });
    const std::string bound_path = capture::normal_exe_path(game->exe_path);
    std::vector<const WindowFacts*> matching;
    std::vector<const WindowFacts*> other_class;  // of the game's exe
    for (const auto& w : windows) {
        bool class_matches = capture::same_text_ignoring_case(w.cls, game->window_class);
        std::optional<std::pair<ReportCode, std::string>> report;
        if (const auto* read = std::get_if<capture::ExeRead>(&w.exe_path)) {
            bool exe_matches = capture::normal_exe_path(read->path) == bound_path;
            if (class_matches && exe_matches) {
                matching.push_back(&w);
            } else if (class_matches) {
                report = {ReportCode::class_not_exe,
                          fmt::format("has the bound class but belongs to {} ({})", w.exe_name, read->path)};
            } else if (exe_matches) {
                report = {ReportCode::exe_not_class,
                          fmt::format("belongs to the bound exe but has class {}, not the bound one", w.cls)};
                other_class.push_back(&w);
            }
        } else if (const auto* bad = std::get_if<capture::ExeUnreadable>(&w.exe_path)) {
            report = {ReportCode::path_unreadable,
                      class_matches ? fmt::format("has the bound class, but its process's exe path could not be read "
                                                  "({}); not matched",
                                                  bad->error)
                                    : fmt::format("its process's exe path could not be read ({}); not matched", bad->error)};
        } else if (class_matches) {
            report = {ReportCode::class_not_exe,
                      fmt::format("has the bound class but belongs to {} ({})", w.exe_name,
                                  "a process not named like the bound exe")};
        }
        if (report && memory.reported.emplace(w.hwnd, report->first).second) {
            HLOG_DEBUG(kBindingTarget, log::format("game finder: a window that does not match: {}", report->second),
                       {"hwnd", capture::hwnd_text(w.hwnd)}, {"pid", w.pid}, {"exe", w.exe_name}, {"class", w.cls});
        }
    }

    if (!matching.empty()) {
        const WindowFacts* chosen = nullptr;
        std::string_view how;
        for (const auto* w : matching) {
            if (memory.bound_window && w->hwnd == *memory.bound_window) chosen = w;
        }
        if (chosen) {
            how = "the window bound before";
        } else {
            how = "the best of the matching windows";
            for (const auto* w : matching) {
                if (!chosen || score(*w) > score(*chosen) ||
                    (score(*w) == score(*chosen) && w->area >= chosen->area)) {
                    chosen = w;
                }
            }
        }
        if (!memory.bound_window || *memory.bound_window != chosen->hwnd) {
            HLOG_DEBUG(kBindingTarget, "game finder: bound to the game's window (exe path and class match)",
                       {"hwnd", capture::hwnd_text(chosen->hwnd)}, {"pid", chosen->pid}, {"title", chosen->title},
                       {"visible", chosen->visible}, {"minimized", chosen->minimized}, {"cloaked", chosen->cloaked},
                       {"area", chosen->area}, {"matching", matching.size()}, {"how", how});
        }
        memory.bound_window = chosen->hwnd;
        memory.bound_process = chosen->pid;
        const WindowFacts& f = *chosen;
        if (!f.visible) return {f, "the game's window exists but is not shown yet", GameWindowState::starting};
        if (f.minimized) return {f, "the game's window is minimized", GameWindowState::minimized};
        if (f.cloaked) {
            return {f, "the game's window is cloaked (another virtual desktop, or hidden by the shell)",
                    GameWindowState::minimized};
        }
        if (f.area == 0) return {f, "the game's window has nothing on screen", GameWindowState::minimized};
        return {f, "the game's window is on screen", GameWindowState::shown};
    }

    if (memory.bound_window) {
        HLOG_DEBUG(kBindingTarget, "game finder: the bound window is gone", {"hwnd", capture::hwnd_text(*memory.bound_window)});
        if (memory.bound_process) {
            std::vector<const WindowFacts*> of_process;
            for (const auto* w : other_class) {
                if (w->pid == *memory.bound_process) of_process.push_back(w);
            }
            if (!of_process.empty()) {
                std::string listed;
                for (std::size_t i = 0; i < of_process.size() && i < 8; ++i) {
                    if (i) listed += ", ";
                    listed += fmt::format("{} {}", of_process[i]->cls, cut_title(of_process[i]->title));
                }
                std::string more = of_process.size() > 8 ? fmt::format(" and {} more", of_process.size() - 8) : "";
                HLOG_DEBUG(kBindingTarget,
                           fmt::format("game finder: the bound window went, its process runs: {} other top-level "
                                       "window(s) of it: {}{}",
                                       of_process.size(), listed, more),
                           {"hwnd", capture::hwnd_text(*memory.bound_window)}, {"pid", *memory.bound_process},
                           {"exe", capture::game_display_name(*game)},
                           {"from", capture::state_name(memory.state)});
            }
        }
    }
    memory.bound_window.reset();
    memory.bound_process.reset();
    if (!other_class.empty()) {
        return {std::nullopt,
                fmt::format("the game's process has {} window(s), none of class {} yet", other_class.size(),
                            game->window_class),
                GameWindowState::starting};
    }
    return {std::nullopt,
            fmt::format("no window of {} with class {}", capture::game_display_name(*game), game->window_class),
            GameWindowState::absent};
}

BindOutcome set_window_state(BindingMemory& memory, GameWindowState state, std::optional<WindowFacts> chosen,
                             std::string reason) {
    if (memory.state != state) {
        HLOG_DEBUG(kBindingTarget, log::format("game window state changed: {}", reason),
                   {"from", capture::state_name(memory.state)}, {"to", capture::state_name(state)},
                   {"hwnd", chosen ? capture::hwnd_text(chosen->hwnd) : std::string("-")});
        memory.state = state;
    }
    return {std::move(chosen), std::move(reason), state};
}

}  // namespace halvern::core::game
