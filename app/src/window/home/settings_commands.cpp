/*
 * Serves the language setting and the logs folder to the window. The language commands share the
 * agent's settings and touch them only under the settings lock, while the folder command uses two
 * functions handed in at registration, one that finds the folder and one that opens it. Opening
 * hands the folder to a child process and answers without waiting for it to end.
 */
#include "app/src/window/home/settings_commands.hpp"

#include <thread>

#include <fmt/format.h>

#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/window/home/settings_log_target.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/autostart_offer.hpp"
#include "core/state/config/settings_writer.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace halvern::app::home {

namespace agent = core::agent;
using commands::Answer;
using commands::CallInputs;

base::Result<void> open_folder(const std::filesystem::path& dir) {
    const std::string folder = dir.string();
    auto started = platform::start_process("xdg-open", {folder}, dir);
    if (!started) return base::fail(started.error());
    // Read before the process is moved into the thread below, and copied there for its log line.
    const std::int64_t pid = started->pid();
    // What opens the folder is xdg-open's choice, not ours: said, so that a
    // browser where a file manager was expected can be told apart.
    HLOG_DEBUG(kSystemTarget,
               "logs folder: xdg-open started; it hands the folder to the desktop's program for folders (a web "
               "browser where the desktop names none)",
               {"pid", pid}, {"dir", folder});
    // The thread owns the process handle and is detached, so the command can answer at once. It
    // waits up to 8760 hours, a year, because what xdg-open starts may keep it running for long.
    std::thread([child = std::move(*started), pid] {
        auto waited = platform::wait_for_process(child, std::chrono::hours(24 * 365));
        auto ended = waited ? platform::child_exit(child) : std::unexpected(waited.error());
        // Two ways to have nothing to log: the wait or the exit query failed, or it gave no exit
        // status.
        if (!ended || !*ended) return;
        HLOG_DEBUG(kSystemTarget, "logs folder: xdg-open ended", {"pid", pid}, {"status", (*ended)->code});
    }).detach();
    return {};
}

void register_settings_commands(commands::Dispatcher& d, std::function<base::Result<std::filesystem::path>()> logs,
                                std::function<base::Result<void>(const std::filesystem::path&)> open) {
    d.plain("get_locale", [](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_TRY(locale, in.state<desktop::LocaleState>("locale"));
        std::string preference;
        {
            // Held just long enough to copy the preference. The answer carries both values because
            // they can differ: the locale is the one in use, the preference is what was chosen and
            // may be "auto".
            std::lock_guard lock(control->settings->mutex);
            preference = control->settings->settings.config.lang;
        }
        base::json::Writer w;
        w.begin_object();
        w.member("locale", i18n::locale_text(locale->locale));
        w.member("preference", preference);
        w.end_object();
        return w.take();
    });
    d.plain("set_lang", [](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_TRY(lang, in.text("lang"));
        // The check is exact, so "EN" or an empty text is refused and the stored language stays.
        if (lang != "ru" && lang != "en" && lang != "auto") {
            HLOG_DEBUG(kSystemTarget, "language refused: not one this build knows", {"lang", lang});
            return std::unexpected("unsupported language: " + lang);
        }
        // Held through the write as well, so another change made under this lock cannot slip
        // between the new value and the file.
        std::lock_guard lock(control->settings->mutex);
        auto& settings = control->settings->settings;
        HLOG_INFO(kSystemTarget, "ui language changed (the tray follows on restart)", {"from", settings.config.lang},
                  {"to", lang});
        // Set before the write because the whole config is what gets written.
        settings.config.lang = lang;
        // With no settings path the choice is kept in memory and the command still succeeds.
        if (settings.path) {
            if (auto written = core::config::write_config(settings.config, *settings.path); !written) {
                HLOG_WARN(kSystemTarget, fmt::format("language choice not saved to config.json: {}",
                                               written.error().display()));
                return std::unexpected(written.error().display());
            }
        }
        return commands::null_answer();
    });
    // Both functions are captured by copy, since the handler outlives the registering call.
    d.plain("open_logs_dir", [logs, open](CallInputs&) -> Answer {
        // Gives each failure below one form: a warning in the log and the same text as the error
        // answered.
        auto fail = [](std::string text) -> Answer {
            HLOG_WARN(kSystemTarget, fmt::format("logs folder not opened: {}", text));
            return std::unexpected(std::move(text));
        };
        auto dir = logs();
        if (!dir) return fail(dir.error().display());
        // The folder may not exist yet, and it must before a program can be asked to show it.
        if (auto made = platform::real_files().create_directories(*dir); !made) {
            return fail(fmt::format("create {}: {}", dir->string(), made.error().display()));
        }
        HLOG_DEBUG(kSystemTarget, "opening the logs folder in Explorer", {"dir", dir->string()});
        if (auto opened = open(*dir); !opened) return fail(opened.error().display());
        return commands::null_answer();
    });
}

}  // namespace halvern::app::home
