#include "app/src/helper/fakerinput_setup/windows_installer/run.hpp"

#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <vector>

#include "app/src/helper/fakerinput_setup/msi_log/log_watch.hpp"
#include "app/src/helper/fakerinput_setup/msi_log/msi_log.hpp"
#include "app/src/helper/fakerinput_setup/windows_installer/products.hpp"
#include "base/log/log.hpp"
#include "platform/files.hpp"

namespace halvern::app::fakerinput_setup::windows_installer {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kLogsKept = 8;
constexpr auto kPass = std::chrono::milliseconds(200);

}  // namespace

ExitMeaning exit_meaning(MsiOperation operation, std::int32_t code) {
    switch (code) {
        case 0: return ExitMeaning::Success;
        case 3010:
        case 1641: return ExitMeaning::RestartRequired;
        case 1602:
        case 1223: return ExitMeaning::Declined;
        case 1625: return ExitMeaning::RefusedByPolicy;
        case 1605: return operation == MsiOperation::Uninstall ? ExitMeaning::NotInstalled : ExitMeaning::Failed;
        case 1618: return ExitMeaning::Busy;
        default: return ExitMeaning::Failed;
    }
}

std::string_view meaning_text(ExitMeaning meaning) {
    switch (meaning) {
        case ExitMeaning::Success: return "success";
        case ExitMeaning::RestartRequired: return "success, Windows must restart to finish";
        case ExitMeaning::Declined: return "cancelled: the UAC prompt was declined";
        case ExitMeaning::RefusedByPolicy:
            return "refused by system policy (elevation denied without a prompt, or Windows Installer restricted); nothing "
                   "changed";
        case ExitMeaning::NotInstalled: return "the product is not installed; nothing to remove";
        case ExitMeaning::Busy: return "another Windows installation is in progress";
        case ExitMeaning::Failed: break;
    }
    return "failed";
}

std::expected<std::string, std::string> quote_path_argument(const fs::path& path) {
    const std::string text = path.string();
    if (text.find('"') != std::string::npos) return std::unexpected("path contains a double quote: " + text);
    return "\"" + text + "\"";
}

std::string msi_log_name(MsiOperation operation, std::uint64_t unix_ms) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("msiexec-fakerinput-{}-{:04}{:02}{:02}-{:02}{:02}{:02}Z.log", msi_word(operation),
                       utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

void prune_msi_logs(const fs::path& dir) {
    auto& files = platform::real_files();
    auto listed = files.list(dir);
    if (!listed) {
        HLOG_WARN(kSetupTarget,
                  fmt::format("FakerInput: old Windows Installer logs not checked ({})", listed.error().display()),
                  {"dir", dir.string()});
        return;
    }
    std::vector<std::pair<std::string, std::string>> logs;  // stamp, name
    for (const auto& entry : *listed) {
        if (entry.error) {
            HLOG_WARN(kSetupTarget,
                      fmt::format("FakerInput: an entry of the logs folder not read ({})", entry.error->display()),
                      {"dir", dir.string()});
            continue;
        }
        if (entry.status.is_directory || entry.status.is_symlink) continue;
        if (auto stamp = is_msi_log_name(entry.name)) logs.emplace_back(std::string(*stamp), entry.name);
    }
    std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a > b; });
    const std::size_t stale = logs.size() > kLogsKept ? logs.size() - kLogsKept : 0;
    HLOG_DEBUG(kSetupTarget, fmt::format("FakerInput: Windows Installer logs past the newest {} to remove", kLogsKept),
               {"stale", stale}, {"kept", logs.size() - stale});
    for (std::size_t i = kLogsKept; i < logs.size(); ++i) {
        const fs::path file = dir / logs[i].second;
        if (auto removed = files.remove(file); removed) {
            HLOG_DEBUG(kSetupTarget, "FakerInput: old Windows Installer log removed", {"file", file.string()});
        } else {
            HLOG_WARN(kSetupTarget,
                      fmt::format("FakerInput: old Windows Installer log not removed ({})",
                                  removed.error().kind == platform::FileErrorKind::NotFound
                                      ? std::string("it was gone")
                                      : removed.error().display()),
                      {"file", file.string()});
        }
    }
}

std::expected<MsiexecExit, std::string> run_msiexec(MsiOperation operation, const std::string& target,
                                                    ProgressTracker& progress, const RunParts& parts) {
    // 1. and 2. the log folder and the old logs.
    std::optional<fs::path> log;
    if (auto dir = parts.logs_dir ? parts.logs_dir() : base::Result<fs::path>(base::fail("no logs folder"))) {
        // The logs are the user's alone, the folder too when it was in place.
        auto& files = platform::real_files();
        auto made = files.create_directories(*dir);
        if (made) (void)files.set_mode(*dir, platform::kPrivateFolderMode);
        if (!made) {
            HLOG_WARN(kSetupTarget,
                      fmt::format("FakerInput: Windows Installer log folder not created ({}); running without the log",
                                  made.error().display()),
                      {"dir", dir->string()});
        } else {
            prune_msi_logs(*dir);
            log = *dir / msi_log_name(operation, base::unix_ms_now(parts.clock));
        }
    } else {
        HLOG_WARN(kSetupTarget, fmt::format("FakerInput: no folder for the Windows Installer log ({}); running without it",
                                            dir.error().display()));
    }
    if (!log) {
        HLOG_DEBUG(kSetupTarget, "FakerInput: no Windows Installer log to watch; permission and work are shown together",
                   {"operation", msi_word(operation)});
        progress.set_maintenance_phase(MaintenancePhase::ConsentOrWorking, operation);
    }
    // 5. the program.
    auto system = parts.msi.system_directory();
    if (!system) return std::unexpected("GetSystemDirectoryW failed: " + system.error().display());
    const fs::path exe = *system / "msiexec.exe";
    // 6. the target.
    std::string target_arg;
    if (operation == MsiOperation::Uninstall) {
        if (!is_product_code(target)) return std::unexpected("not a product code: " + target);
        target_arg = target;
    } else {
        auto quoted = quote_path_argument(target);
        if (!quoted) return std::unexpected(quoted.error());
        target_arg = *quoted;
    }
    std::vector<std::string> args{operation == MsiOperation::Install ? "/i" : "/x", target_arg, "/passive", "/norestart"};
    if (log) {
        auto quoted = quote_path_argument(*log);
        if (!quoted) return std::unexpected(quoted.error());
        args.push_back("/l*v!");
        args.push_back(*quoted);
    }
    // 7. the command line.
    auto quoted_exe = quote_path_argument(exe);
    if (!quoted_exe) return std::unexpected(quoted_exe.error());
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    const std::string command_line = *quoted_exe + " " + joined;
    HLOG_INFO(kSetupTarget, "FakerInput: starting Windows Installer (passive: its progress bar and the UAC prompt)",
              {"exe", exe.string()}, {"args", joined});
    // 8. the start.
    auto started = parts.msi.start_process(exe, command_line);
    if (!started) return std::unexpected(fmt::format("msiexec could not start ({}): {}", exe.string(), started.error().display()));
    HLOG_DEBUG(kTarget, "FakerInput: msiexec started", {"pid", started->pid}, {"watching", log.has_value()});
    std::optional<msi_log::MsiLogWatch> watch;
    if (log) watch.emplace(*log, parts.clock.now());
    // 9. the wait.
    std::int32_t code = 0;
    for (;;) {
        auto exited = parts.msi.exit_code(*started);
        if (!exited) {
            HLOG_WARN(kTarget, fmt::format("FakerInput: msiexec's state not read ({}); waiting for it to exit without "
                                           "watching its log",
                                           exited.error().display()));
            if (watch && watch->state() == msi_log::MsiLogWatch::State::Watching) {
                progress.set_maintenance_phase(MaintenancePhase::ConsentOrWorking, operation);
            }
            watch.reset();
            auto waited = parts.msi.wait_exit(*started);
            if (!waited) {
                parts.msi.close_process(*started);
                return std::unexpected("msiexec could not be waited for: " + waited.error().display());
            }
            code = *waited;
            break;
        }
        if (*exited) {
            code = **exited;
            break;
        }
        if (watch && watch->state() == msi_log::MsiLogWatch::State::Watching) {
            switch (msi_log::poll_log_watch(*watch, parts.clock.now())) {
                case msi_log::WatchPoll::PastConsent:
                    progress.set_maintenance_phase(MaintenancePhase::Working, operation);
                    break;
                case msi_log::WatchPoll::GaveUp:
                    progress.set_maintenance_phase(MaintenancePhase::ConsentOrWorking, operation);
                    break;
                case msi_log::WatchPoll::NothingNew: break;
            }
        }
        if (parts.sleep) parts.sleep(kPass);
    }
    // The installer's log, read to its end.
    if (watch && watch->state() == msi_log::MsiLogWatch::State::Watching) {
        msi_log::finish_watch(*watch, code, parts.clock.now());
    }
    parts.msi.close_process(*started);
    const ExitMeaning meaning = exit_meaning(operation, code);
    const std::string shown_log = log ? log->string() : std::string("-");
    if (meaning == ExitMeaning::Failed) {
        HLOG_WARN(kSetupTarget, "FakerInput: Windows Installer exited", {"operation", msi_word(operation)}, {"code", code},
                  {"meaning", meaning_text(meaning)}, {"log", shown_log});
    } else {
        HLOG_INFO(kSetupTarget, "FakerInput: Windows Installer exited", {"operation", msi_word(operation)}, {"code", code},
                  {"meaning", meaning_text(meaning)}, {"log", shown_log});
    }
    return MsiexecExit{code, meaning};
}

}  // namespace halvern::app::fakerinput_setup::windows_installer
