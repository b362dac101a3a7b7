#include "core/state/config/build_info.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/quote.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/process.hpp"
#include "protocol/checks.hpp"

namespace halvern::core::build_info {

namespace {

constexpr std::string_view kTarget = "halvern_core::build_info";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "NAME="value" (reason)".
std::string problem(std::string_view name, std::string_view value, std::string_view reason) {
    return fmt::format("{}={} ({})", name, base::quoted(value), reason);
}

// YYYY-MM-DDTHH:MM:SSZ with digits where the pattern has letters.
bool is_stamp_time(std::string_view t) {
    constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:ddZ";
    if (t.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (pattern[i] == 'd' ? !is_digit(t[i]) : t[i] != pattern[i]) return false;
    }
    return true;
}

std::string current_exe_text() {
    auto exe = platform::this_program_path();
    if (!exe) return fmt::format("? (current_exe failed: {})", exe.error().display());
    return exe->string();
}

}  // namespace

std::string_view channel_text(BuildChannel channel) { return channel == BuildChannel::Release ? "release" : "dev"; }

bool honours_test_switches(const BuildInfo& info) { return info.channel == BuildChannel::Dev; }

BuildInfo read_build_stamp(const BuildInputs& in) {
    BuildInfo info;

    std::string_view commit = base::trim_c_space(in.commit);
    if (!commit.empty()) {
        if (commit.size() < 7 || commit.size() > 40) {
            info.problems.push_back(problem("HALVERN_BUILD_COMMIT", in.commit, "not 7 to 40 hex digits"));
        } else if (std::string_view(commit).find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
            info.problems.push_back(problem("HALVERN_BUILD_COMMIT", in.commit, "not a hex commit hash"));
        } else {
            info.commit = i18n::ascii_lower(commit);
        }
    }

    std::string dirty = i18n::ascii_lower(base::trim_c_space(in.dirty));
    if (dirty == "1" || dirty == "true") {
        info.dirty = true;
    } else if (dirty == "0" || dirty == "false") {
        info.dirty = false;
    } else if (!dirty.empty()) {
        info.problems.push_back(problem("HALVERN_BUILD_DIRTY", in.dirty, "expected 1 or 0"));
    }

    std::string_view time = base::trim_c_space(in.time);
    if (!time.empty()) {
        if (is_stamp_time(time)) {
            info.built_at = std::string(time);
        } else {
            info.problems.push_back(problem("HALVERN_BUILD_TIME", in.time, "expected YYYY-MM-DDTHH:MM:SSZ"));
        }
    }

    std::string channel = i18n::ascii_lower(base::trim_c_space(in.channel));
    if (channel == "release") {
        info.channel = BuildChannel::Release;
    } else {
        info.channel = BuildChannel::Dev;
        if (!channel.empty() && channel != "dev") {
            info.problems.push_back(
                problem("HALVERN_BUILD_CHANNEL", in.channel, "expected dev or release; taken as dev"));
        }
    }

    info.version = std::string(base::trim_c_space(in.version));
    return info;
}

BuildInfo read_build_stamp() { return read_build_stamp(compiled_build_inputs()); }

std::string build_label(const BuildInfo& info) {
    if (info.channel == BuildChannel::Release && info.commit && info.dirty == false) return info.version;
    std::string label = info.version;
    if (info.commit) {
        label += " \u00b7 ";
        label += info.commit->substr(0, 7);
        if (!info.dirty) {
            label += "?";
        } else if (*info.dirty) {
            label += "-dirty";
        }
    }
    label += " \u00b7 ";
    label += channel_text(info.channel);
    return label;
}

void build_info(const BuildInfo& info, std::string_view program_name) {
    std::string_view dirty = !info.dirty ? "?" : (*info.dirty ? "yes" : "no");
    HLOG_INFO(kTarget,
              fmt::format("{} {}{}", program_name, build_label(info),
                          info.test_signing_key ? " (TEST signing key)" : ""),
              {"version", info.version}, {"channel", channel_text(info.channel)},
              {"commit", info.commit ? *info.commit : std::string("dev")}, {"dirty", dirty},
              {"built_at", info.built_at ? *info.built_at : std::string("-")},
              {"test_signing_key", info.test_signing_key}, {"exe", current_exe_text()});
    for (const auto& p : info.problems) {
        HLOG_WARN(kTarget, fmt::format("build stamp value ignored: {}", p));
    }
    if (!info.commit) {
        HLOG_DEBUG(kTarget,
                   "no build stamp (HALVERN_BUILD_COMMIT, HALVERN_BUILD_DIRTY, HALVERN_BUILD_TIME, "
                   "HALVERN_BUILD_CHANNEL not given): a development build; configuring CMake with "
                   "-DHALVERN_BUILD_COMMIT=<hash> -DHALVERN_BUILD_DIRTY=<0|1> -DHALVERN_BUILD_TIME=<UTC time> "
                   "-DHALVERN_BUILD_CHANNEL=<release|dev> stamps one");
    }
}

std::optional<BuildStamp> hello_build_fields(const BuildInfo& info) {
    BuildStamp stamp{info.version, info.commit, info.dirty, info.channel};
    std::string_view failing;
    if (!protocol::is_version_text(info.version)) {
        failing = "build.version";
    } else if (info.commit) {
        const auto& c = *info.commit;
        bool ok = c.size() >= 7 && c.size() <= 40 &&
                  c.find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!ok) failing = "build.commit";
    }
    if (!failing.empty()) {
        HLOG_WARN(kTarget,
                  fmt::format("this build's {}: agent_hello goes without its build (the server then knows the "
                              "version from the User-Agent)",
                              failing),
                  {"version", info.version}, {"commit", info.commit ? *info.commit : std::string("-")});
        return std::nullopt;
    }
    return stamp;
}

}  // namespace halvern::core::build_info
