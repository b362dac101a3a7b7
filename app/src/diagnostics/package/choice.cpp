#include "app/src/diagnostics/package/choice.hpp"

#include <algorithm>
#include <tuple>

#include "app/src/diagnostics/package/log_files.hpp"
#include "app/src/helper/fakerinput_setup/msi_log/msi_log.hpp"
#include "app/src/logs/log_file/file_name_safe.hpp"
#include "app/src/logs/log_file/retention.hpp"
#include "base/log/log.hpp"

namespace halvern::app::diagnostics::package {

namespace {

constexpr std::string_view kWatchdogPrefix = "halvern-watchdog.";
constexpr std::string_view kDailyPrefix = "halvern-app.";

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string names_text(const std::vector<LogCandidate>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + list[i].name + "\"";
    }
    return out + "]";
}

}  // namespace

std::string_view kind_name(LogKind kind) {
    switch (kind) {
        case LogKind::System: return "system";
        case LogKind::Watchdog: return "watchdog";
        case LogKind::Installer: return "installer";
        case LogKind::Session: return "session";
        case LogKind::LegacyApp: return "legacy_app";
    }
    return "system";
}

std::optional<unsigned> match_system_log(std::string_view name) {
    if (name == "system.log") return 0u;
    if (name.size() == 12 && name.starts_with("system.") && name.ends_with(".log") && name[7] >= '1' &&
        name[7] <= '3') {
        return static_cast<unsigned>(name[7] - '0');
    }
    return std::nullopt;
}

std::optional<std::string_view> match_watchdog_log(std::string_view name) {
    if (name.size() != 31 || !name.starts_with(kWatchdogPrefix) || !name.ends_with(".log")) return std::nullopt;
    std::string_view date = name.substr(kWatchdogPrefix.size(), 10);
    for (std::size_t i = 0; i < 10; ++i) {
        const bool ok = (i == 4 || i == 7) ? date[i] == '-' : ascii_digit(date[i]);
        if (!ok) return std::nullopt;
    }
    return date;
}

void put_session_first(std::vector<std::string>& sessions, const std::string& session_id) {
    const std::string suffix = "_" + log_file::file_name_safe(session_id) + ".log";
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const std::string& n) { return n.ends_with(suffix); });
    if (it == sessions.end()) {
        HLOG_DEBUG(kPackageTarget,
                   "diagnostics: no log file for the session asked for (not written, or gone); the newest sessions go "
                   "in as usual",
                   {"session", session_id});
        return;
    }
    const auto was_at = static_cast<std::uint64_t>(it - sessions.begin());
    std::rotate(sessions.begin(), it, it + 1);
    HLOG_DEBUG(kPackageTarget, "diagnostics: the session asked for goes first among the sessions",
               {"file", sessions.front()}, {"was_at", was_at});
}

std::vector<LogCandidate> choose_log_files(const std::filesystem::path& logs_dir,
                                           const std::optional<std::string>& session_id, std::uint64_t now_ms) {
    const std::uint64_t now_s = now_ms / 1'000;
    auto in_folder = list_log_files(logs_dir, "the logs folder");
    auto in_sessions = list_log_files(logs_dir / "sessions", "the sessions folder");

    std::vector<std::pair<unsigned, std::string>> system;
    std::vector<std::pair<std::string, std::string>> watchdog;
    std::vector<std::pair<std::string, std::string>> installer;
    std::vector<std::string> daily;
    for (const auto& f : in_folder) {
        if (auto n = match_system_log(f.name)) {
            system.emplace_back(*n, f.name);
        } else if (auto d = match_watchdog_log(f.name)) {
            watchdog.emplace_back(std::string(*d), f.name);
        } else if (auto s = fakerinput_setup::is_msi_log_name(f.name)) {
            installer.emplace_back(std::string(*s), f.name);
        } else if (f.name.size() >= 12 && f.name.starts_with(kDailyPrefix)) {
            auto day = log_file::parse_log_file_date(f.name);
            if (!day) continue;
            bool recent = false;
            if (f.modified_s) {
                const std::uint64_t age = now_s > *f.modified_s ? now_s - *f.modified_s : 0;
                recent = age < kRecentDailySeconds;
            } else {
                recent = *day >= static_cast<std::int64_t>(now_ms / 86'400'000) - 1;
            }
            if (recent) daily.push_back(f.name);
        }
    }
    std::sort(system.begin(), system.end());
    std::sort(watchdog.begin(), watchdog.end(), std::greater<>());
    std::sort(installer.begin(), installer.end(), std::greater<>());
    if (installer.size() > kInstallerLogsKept) installer.resize(kInstallerLogsKept);
    std::sort(daily.begin(), daily.end(), std::greater<>());

    struct Dated {
        log_file::CivilTime at;
        std::string name;
    };
    std::vector<Dated> dated;
    for (const auto& f : in_sessions) {
        if (auto at = log_file::parse_session_file_name(f.name)) dated.push_back({*at, f.name});
    }
    std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
        return std::tie(a.at.year, a.at.month, a.at.day, a.at.hour, a.at.minute, a.at.second, a.name) >
               std::tie(b.at.year, b.at.month, b.at.day, b.at.hour, b.at.minute, b.at.second, b.name);
    });
    std::vector<std::string> sessions;
    sessions.reserve(dated.size());
    for (auto& d : dated) sessions.push_back(std::move(d.name));
    if (session_id) put_session_first(sessions, *session_id);
    if (sessions.size() > kSessionLogsKept) sessions.resize(kSessionLogsKept);

    std::vector<LogCandidate> out;
    for (const auto& [n, name] : system) {
        out.push_back({name, LogKind::System, true, n == 0 ? LogCut::WithinHalfRoom : LogCut::Never});
    }
    for (const auto& w : watchdog) out.push_back({w.second, LogKind::Watchdog, false, LogCut::Never});
    for (const auto& i : installer) out.push_back({i.second, LogKind::Installer, false, LogCut::Never});
    if (!sessions.empty()) out.push_back({"sessions/" + sessions[0], LogKind::Session, true, LogCut::WithinRoom});
    for (const auto& d : daily) out.push_back({d, LogKind::LegacyApp, false, LogCut::Never});
    for (std::size_t i = 1; i < sessions.size(); ++i) {
        out.push_back({"sessions/" + sessions[i], LogKind::Session, true, LogCut::Never});
    }
    HLOG_DEBUG(kPackageTarget, "diagnostics: log files for the report, in the order they are packed",
               {"in_folder", static_cast<std::uint64_t>(in_folder.size())},
               {"session_files", static_cast<std::uint64_t>(in_sessions.size())},
               {"chosen", static_cast<std::uint64_t>(out.size())}, {"names", names_text(out)});
    return out;
}

}  // namespace halvern::app::diagnostics::package
