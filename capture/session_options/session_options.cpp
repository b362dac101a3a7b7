/*
 * Works out which optional capture settings can be set, starts the capture with them and drops a
 * setting that the start refuses. A probe gives each requested option a presence state, and that
 * list yields both the settings for the start callback and the text for the log. When a start
 * error names an option that was present, it is marked refused and the start runs again. The
 * Windows build is read once for the process, and the notes keep a missing option from being
 * logged at every start.
 */
#include "capture/session_options/session_options.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::capture {
namespace {

constexpr std::string_view kTarget = "halvern_capture::session_options::win";

// option_info indexes this table with the enum's value, so the rows must stay in the order of
// CaptureOption. The last flag makes a missing option a warning even on a build older than the one
// it arrived in; border alone has it set.
constexpr std::array<CaptureOptionInfo, 3> kOptions{{
    {"cursor", "IsCursorCaptureEnabled", true, 19041, "turning cursor capture on",
     "WGC's default stands, and it draws the cursor into the frames anyway", false},
    {"border", "IsBorderRequired", false, 20348, "turning the WGC capture border off",
     "the capture runs with the yellow border Windows draws around what is captured", true},
    {"secondary_windows", "IncludeSecondaryWindows", false, 26100, "keeping other windows out of a window capture",
     "WGC's default stands, and it includes no other window", false},
}};

std::string build_text(const base::Result<std::uint32_t>& build) {
    return build ? fmt::format("build {}", *build) : fmt::format("build unknown: {}", build.error().display());
}

// The pointer leads into the caller's list and lasts as long as that element does; null means the
// option was not asked for.
const OptionPresence* find(const OptionList& list, CaptureOption option) {
    for (const auto& [kind, presence] : list) {
        if (kind == option) return &presence;
    }
    return nullptr;
}

std::string field_value(const OptionList& list, CaptureOption option) {
    const OptionPresence* p = find(list, option);
    if (!p) return "not used";
    const auto& info = option_info(option);
    if (p->state == OptionPresence::State::present) {
        return fmt::format("set ({} = {})", info.property, info.value_when_set);
    }
    return fmt::format("default ({})", presence_text(*p));
}

}  // namespace

const CaptureOptionInfo& option_info(CaptureOption option) { return kOptions[static_cast<std::size_t>(option)]; }

std::string presence_text(const OptionPresence& presence) {
    switch (presence.state) {
        case OptionPresence::State::present: return "present";
        case OptionPresence::State::absent: return "absent on this Windows";
        case OptionPresence::State::unknown: return fmt::format("unknown whether present: {}", presence.error);
        case OptionPresence::State::refused: return fmt::format("refused at start: {}", presence.error);
    }
    return "absent on this Windows";
}

// Only the present state counts as set, so absent, unknown, refused and unrequested options all
// come out false. The flag says whether the property is to be set, not its value: a set border is
// logged as "set (IsBorderRequired = false)".
CaptureSettings settings_from(const OptionList& list) {
    auto set = [&](CaptureOption o) {
        const OptionPresence* p = find(list, o);
        return p && p->state == OptionPresence::State::present;
    };
    return {set(CaptureOption::cursor), set(CaptureOption::border), set(CaptureOption::secondary_windows)};
}

base::Result<std::uint32_t> read_windows_build(const platform::CaptureSystem& system) {
    auto build = system.os_build();
    if (!build) {
        HLOG_WARN(kTarget, log::format("Windows build unknown: {}", build.error().display()));
    } else {
        HLOG_DEBUG(kTarget, "Windows version (RtlGetVersion)", {"build", *build});
    }
    return build;
}

// The first caller's system decides the answer for the whole process; later calls get the stored
// result, a failed read included, whatever system they pass.
const base::Result<std::uint32_t>& windows_build(const platform::CaptureSystem& system) {
    static std::once_flag once;
    static base::Result<std::uint32_t>* build = nullptr;  // never destroyed: capture threads may outlive main
    std::call_once(once, [&] { build = new base::Result<std::uint32_t>(read_windows_build(system)); });
    return *build;
}

OptionList probe_session_options(const platform::CaptureSystem& system, std::initializer_list<CaptureOption> kinds) {
    OptionList list;
    for (CaptureOption kind : kinds) {
        // A kind listed twice is probed once, which also keeps find's first match the sole entry.
        if (find(list, kind)) continue;
        auto present = system.property_present(kCaptureSessionType, option_info(kind).property);
        OptionPresence p;
        if (!present) {
            // A failed query isn't taken as absent: its error is kept for the log, though the
            // option is left unset just the same.
            p = {OptionPresence::State::unknown, present.error().display()};
        } else {
            p.state = *present ? OptionPresence::State::present : OptionPresence::State::absent;
        }
        list.emplace_back(kind, std::move(p));
    }
    return list;
}

OptionNotes& process_option_notes() {
    static OptionNotes* notes = new OptionNotes;  // never destroyed
    return *notes;
}

void log_session_options(std::string_view what, const OptionList& list, const base::Result<std::uint32_t>& build,
                         std::uint32_t attempt, OptionNotes& notes) {
    HLOG_DEBUG(kTarget, "WGC session options", {"what", what}, {"attempt", attempt},
               {"build", build ? fmt::format("{}", *build) : fmt::format("unknown ({})", build.error().display())},
               {"cursor", field_value(list, CaptureOption::cursor)},
               {"border", field_value(list, CaptureOption::border)},
               {"secondary_windows", field_value(list, CaptureOption::secondary_windows)},
               {"min_update_interval", "default (never set: pacing is ours)"},
               {"dirty_regions", "default (never set: unused)"});
    for (const auto& [kind, presence] : list) {
        // Present options need no note, and a refused one is reported by
        // start_with_session_options.
        if (presence.state != OptionPresence::State::absent && presence.state != OptionPresence::State::unknown) {
            continue;
        }
        // The exchange gives back the old flag, so an option is noted once per OptionNotes, even
        // across later attempts and captures that share it.
        if (notes.logged[static_cast<std::size_t>(kind)].exchange(true)) continue;
        const auto& info = option_info(kind);
        if (presence.state == OptionPresence::State::absent) {
            // An unknown build counts as not having it. With secondary_windows absent, build 22631
            // is below 26100 and gives an info line, while build 26100 gives a warning; border
            // absent on build 19045 still warns, through warn_when_older.
            bool had_it = build && *build >= info.arrived_in_build;
            std::string history = had_it ? fmt::format("although Windows has had it since build {}", info.arrived_in_build)
                                         : fmt::format("it arrived in build {}", info.arrived_in_build);
            std::string text = fmt::format("{} is not possible on this Windows ({}: {} is absent, {}): {}", info.action,
                                           build_text(build), info.property, history, info.consequence);
            if (had_it || info.warn_when_older) {
                HLOG_WARN(kTarget, std::move(text), {"what", what}, {"option", info.field});
            } else {
                HLOG_INFO(kTarget, std::move(text), {"what", what}, {"option", info.field});
            }
        } else {
            HLOG_WARN(kTarget,
                      fmt::format("{}: whether this Windows has {} is unknown ({}; ApiInformation: {}), so it is not set: {}",
                                  info.action, info.property, build_text(build), presence.error, info.consequence),
                      {"what", what}, {"option", info.field});
        }
    }
}

// Searches the whole displayed error, so contexts wrapped around the platform's text don't hide
// it. If it held several of these texts, the first one tested here would win.
std::optional<CaptureOption> refused_option(std::string_view error) {
    if (error.find(platform::kCursorToggleUnsupported) != std::string_view::npos) return CaptureOption::cursor;
    if (error.find(platform::kBorderToggleUnsupported) != std::string_view::npos) return CaptureOption::border;
    if (error.find(platform::kSecondaryWindowsUnsupported) != std::string_view::npos) {
        return CaptureOption::secondary_windows;
    }
    return std::nullopt;
}

std::optional<OptionList> mark_option_refused(const OptionList& list, std::optional<CaptureOption> kind,
                                              std::string_view error) {
    if (!kind) return std::nullopt;
    const OptionPresence* first = find(list, *kind);
    // Without this the caller would start again with the very same settings, since an option that
    // isn't present was already left unset.
    if (!first || first->state != OptionPresence::State::present) return std::nullopt;
    OptionList next = list;
    for (auto& [k, presence] : next) {
        if (k == *kind) presence = {OptionPresence::State::refused, std::string(error)};
    }
    return next;
}

std::string left_to_default(const OptionList& list) {
    std::string out;
    for (const auto& [kind, presence] : list) {
        if (presence.state != OptionPresence::State::refused) continue;
        if (!out.empty()) out += ", ";
        out += option_info(kind).field;
    }
    return out;
}

}  // namespace halvern::capture

namespace halvern::capture {

base::Result<std::uint32_t> start_with_session_options(std::string_view what, const platform::CaptureSystem& system,
                                                       std::initializer_list<CaptureOption> kinds,
                                                       const OptionStart& start, OptionNotes& notes) {
    OptionList list = probe_session_options(system, kinds);
    const auto& build = windows_build(system);
    // The loop ends because each retry turns one present option into a refused one, which can't be
    // refused again: three present options allow at most four attempts. The number given back is
    // that of the attempt that succeeded.
    for (std::uint32_t attempt = 1;; ++attempt) {
        log_session_options(what, list, build, attempt, notes);
        auto started = start(settings_from(list));
        if (started) return attempt;
        std::string error = started.error().display();
        auto next = mark_option_refused(list, refused_option(error), error);
        if (!next) return base::fail(std::move(started.error()));
        list = std::move(*next);
        HLOG_WARN(kTarget,
                  "WGC capture refused an optional session setting that Windows reported present; starting again "
                  "without it",
                  {"what", what}, {"attempt", attempt}, {"error", error}, {"left_to_default", left_to_default(list)});
    }
}

}  // namespace halvern::capture
