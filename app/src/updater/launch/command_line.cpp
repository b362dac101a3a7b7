#include "app/src/updater/launch/command_line.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace halvern::app::updater {

namespace {

constexpr std::string_view kWatchdogFlag = "--update-watchdog";
constexpr std::string_view kAfterUpdate = "--after-update";
constexpr std::string_view kRelaunchedFrom = "--relaunched-from";
constexpr std::string_view kRolledBackFrom = "--rolled-back-from";
constexpr std::string_view kPaused = "--paused";
constexpr std::string_view kParent = "--parent";
constexpr std::string_view kAdopt = "--adopt";
constexpr std::string_view kExpect = "--expect";
constexpr std::string_view kFrom = "--from";

// Decimal digits after at most one "+", fitting `max`.
std::optional<std::uint64_t> plain_number(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (n > (max - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::expected<std::uint32_t, std::string> read_pid(std::string_view value) {
    auto n = plain_number(base::trim_c_space(value), UINT32_MAX);
    if (!n) return std::unexpected(std::string("not a process id"));
    if (*n == 0) return std::unexpected(std::string("process id 0"));
    return static_cast<std::uint32_t>(*n);
}

std::expected<version::SemVer, std::string> read_version(std::string_view value) {
    std::string_view text = base::trim_c_space(value);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    auto v = version::parse_semver(text);
    if (!v) return std::unexpected(fmt::format("not a version: {}", v.error()));
    return *v;
}

LaunchRecord read_launch(const std::vector<std::string>& args) {
    LaunchRecord record;
    bool hidden = false;
    bool paused = false;
    std::optional<std::uint32_t> after_update;
    std::optional<version::SemVer> rolled_back;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--hidden") {
            hidden = true;
        } else if (arg == kPaused) {
            paused = true;
        } else if (arg == "--autostart") {
            record.autostart = true;
        } else if (arg == kAfterUpdate || arg == kRelaunchedFrom) {
            if (i + 1 == args.size()) {
                record.notes.push_back(fmt::format("{} without a process id", arg));
                continue;
            }
            const std::string& value = args[++i];
            auto pid = read_pid(value);
            if (!pid) {
                record.notes.push_back(fmt::format("{} {}: {}", arg, value, pid.error()));
            } else if (arg == kAfterUpdate) {
                after_update = *pid;
            } else {
                record.relaunched_from = *pid;
            }
        } else if (arg == kRolledBackFrom) {
            if (i + 1 == args.size()) {
                record.notes.push_back(fmt::format("{} without a version", arg));
                continue;
            }
            const std::string& value = args[++i];
            auto v = read_version(value);
            if (!v) {
                record.notes.push_back(fmt::format("{} {}: {}", arg, value, v.error()));
            } else {
                rolled_back = *v;
            }
        } else {
            record.ignored.push_back(arg);
        }
    }
    if (after_update && rolled_back) {
        record.notes.push_back(fmt::format("both {} {} and {} {}: taken as a rollback", kAfterUpdate, *after_update,
                                           kRolledBackFrom, version::version_text(*rolled_back)));
        record.mode = RolledBackLaunch{*rolled_back, hidden};
    } else if (after_update) {
        record.mode = AfterUpdateLaunch{*after_update, hidden};
    } else if (rolled_back) {
        record.mode = RolledBackLaunch{*rolled_back, hidden};
    } else {
        record.mode = NormalLaunch{hidden};
    }
    if (paused && !record.relaunched_from) {
        record.notes.push_back(fmt::format(
            "{} without {} (only a relaunch passes it): ignored, the pause as config.json has it", kPaused,
            kRelaunchedFrom));
        paused = false;
    }
    record.paused = paused;
    if (after_update && !rolled_back && record.relaunched_from) {
        record.notes.push_back(fmt::format("both {} {} and {} {} (never written together): both waited for",
                                           kAfterUpdate, *after_update, kRelaunchedFrom, *record.relaunched_from));
    }
    return record;
}

WatchdogReading read_watchdog(const std::vector<std::string>& args) {
    std::optional<std::filesystem::path> exe;
    std::optional<WatchdogTarget> target;
    std::optional<version::SemVer> expect, from;
    std::uint64_t timeout = kWatchdogTimeoutDefault;
    bool hidden = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == kWatchdogFlag) continue;
        if (arg == "--hidden") {
            hidden = true;
            continue;
        }
        const bool takes_value = arg == "--exe" || arg == "--timeout" || arg == kFrom || arg == kExpect ||
                                 arg == kParent || arg == kAdopt;
        if (!takes_value) return std::unexpected(fmt::format("unexpected argument {}", arg));
        if (i + 1 == args.size()) return std::unexpected(fmt::format("{} without a value", arg));
        const std::string& value = args[++i];
        if (arg == "--exe") {
            // Absolute: from the root; a relative path would depend on the
            // folder the watchdog happens to start in.
            if (value.empty() || value.front() != '/') {
                return std::unexpected(fmt::format("{} {}: not an absolute path", arg, value));
            }
            exe = std::filesystem::path(value);
        } else if (arg == "--timeout") {
            auto n = plain_number(value, UINT64_MAX);
            if (!n) return std::unexpected(fmt::format("{} {}: not a number of seconds", arg, value));
            if (*n < kWatchdogTimeoutMin || *n > kWatchdogTimeoutMax) {
                return std::unexpected(fmt::format("{} {}: outside {}..={} seconds", arg, *n, kWatchdogTimeoutMin,
                                                   kWatchdogTimeoutMax));
            }
            timeout = *n;
        } else if (arg == kFrom || arg == kExpect) {
            auto v = read_version(value);
            if (!v) return std::unexpected(fmt::format("{}: {}", arg, v.error()));
            (arg == kFrom ? from : expect) = *v;
        } else {
            if (target) return std::unexpected(fmt::format("{} and {} are exclusive", kParent, kAdopt));
            auto pid = read_pid(value);
            if (!pid) return std::unexpected(fmt::format("{}: {}", arg, pid.error()));
            target = arg == kParent ? WatchdogTarget{WatchdogLaunch{*pid}} : WatchdogTarget{WatchdogAdopt{*pid}};
        }
    }
    if (!expect) return std::unexpected(fmt::format("{} is missing", kExpect));
    if (!from) return std::unexpected(fmt::format("{} is missing", kFrom));
    if (*expect == *from) {
        return std::unexpected(
            fmt::format("{} and {} are the same version, {}", kExpect, kFrom, version::version_text(*expect)));
    }
    if (!exe) return std::unexpected(std::string("--exe is missing"));
    if (!target) return std::unexpected(fmt::format("{} or {} is missing", kParent, kAdopt));
    return WatchdogArgs{*exe, *target, timeout, *expect, *from, hidden};
}

}  // namespace

std::vector<std::string> launch_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(base::utf8_lossy(argv[i]));
    return args;
}

std::variant<LaunchRecord, WatchdogReading> read_command_line(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == kWatchdogFlag) return read_watchdog(args);
    }
    return read_launch(args);
}

LaunchRecord parse_command_line(const std::vector<std::string>& args,
                                const std::function<int(const WatchdogReading&)>& run_watchdog, LaunchLimits limits) {
    auto reading = read_command_line(args);
    if (auto* watchdog = std::get_if<WatchdogReading>(&reading)) std::exit(run_watchdog(*watchdog));
    LaunchRecord record = std::move(std::get<LaunchRecord>(reading));
    run_launch_waits(record, limits);
    return record;
}

std::vector<std::string> watchdog_command_line(const WatchdogArgs& a) {
    std::vector<std::string> out{std::string(kWatchdogFlag), std::string(kExpect), version::version_text(a.expect),
                                 std::string(kFrom), version::version_text(a.from), "--exe", a.exe.string()};
    if (const auto* adopt = std::get_if<WatchdogAdopt>(&a.target)) {
        out.insert(out.end(), {std::string(kAdopt), std::to_string(adopt->pid)});
    } else {
        out.insert(out.end(), {std::string(kParent), std::to_string(std::get<WatchdogLaunch>(a.target).parent)});
    }
    out.insert(out.end(), {"--timeout", std::to_string(a.timeout_s)});
    if (a.hidden) out.emplace_back("--hidden");
    return out;
}

}  // namespace halvern::app::updater
