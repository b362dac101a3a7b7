#include "app/src/owner/autostart/autostart.hpp"

#include <fmt/format.h>

#include "app/src/owner/autostart/decision.hpp"
#include "app/src/owner/autostart/entry.hpp"
#include "app/src/owner/autostart/legacy.hpp"
#include "base/log/log.hpp"
#include "core/state/config/autostart_offer.hpp"
#include "core/state/config/settings_writer.hpp"
#include "platform/autostart_entry.hpp"

namespace halvern::app::autostart {

namespace reg = platform::registry;

namespace {

constexpr std::string_view kSystem = "halvern_app_lib::system";

std::string or_dash(const std::optional<std::string>& text) { return text ? *text : std::string("-"); }

void record_autostart_event(const ResolvedSeams& s, bool enabled) {
    const auto at = base::unix_ms_now(s.clock);
    (void)core::agent_events::record_agent_event(
        core::agent_events::PcSettingChanged{core::agent_events::PcSettingKey::Autostart, enabled}, at, s.events);
}

Approval read_approval(reg::Hive& hive, std::string& record_hex) {
    record_hex = "-";
    auto record = read_startup_record(hive);
    if (!record) {
        HLOG_WARN(kTarget, fmt::format("Task Manager's startup record for «{}» not read ({}); counted as not disabled",
                                       kEntryName, record.error().text));
        return Approval::no_record;
    }
    if (!*record) return Approval::no_record;
    record_hex = hex_bytes((*record)->bytes);
    Approval approval = approval_of(**record);
    if (approval == Approval::unreadable) {
        HLOG_WARN(kTarget,
                  fmt::format("Task Manager's startup record for «{}» is not one this build can read; counted as not "
                              "disabled",
                              kEntryName),
                  {"bytes", record_hex}, {"binary", (*record)->type == reg::kRegBinary});
    }
    return approval;
}

void adopt_disabled(core::agent::SharedSettings& settings, const ResolvedSeams& s, const std::optional<std::string>& old) {
    base::Result<void> saved;
    {
        std::lock_guard lock(settings.mutex);
        settings.settings.config.autostart = false;
        if (settings.settings.path) saved = core::config::write_config(settings.settings.config, *settings.settings.path);
    }
    if (!saved) {
        HLOG_WARN(kTarget,
                  fmt::format("autostart was switched off in Task Manager, but config.json was not saved ({}); off for "
                              "this run, the entry is left disabled and the next start tries again",
                              saved.error().display()),
                  {"old", or_dash(old)});
        return;
    }
    HLOG_INFO(kTarget,
              "autostart was switched off in Task Manager: config.json follows (autostart=false, the checkbox clears); "
              "the entry and its record are removed and not switched back on",
              {"old", or_dash(old)});
    record_autostart_event(s, false);
    auto removed = remove_autostart_entry(s.hive);
    if (!removed) {
        HLOG_WARN(kTarget, fmt::format("autostart entry not removed ({}); it stays disabled", removed.error().text));
    } else if (*removed) {
        HLOG_DEBUG(kTarget, "autostart entry removed", {"old", **removed});
    } else {
        HLOG_DEBUG(kTarget, "autostart entry already gone");
    }
    remove_startup_record(s.hive, "switched off in Task Manager");
}

}  // namespace

void check_autostart_at_startup(core::agent::SharedSettings& settings, const AutostartSeams& seams) {
    std::unique_ptr<reg::Hive> own;
    const ResolvedSeams s = resolve(seams, own);
    bool want = false;
    {
        std::lock_guard lock(settings.mutex);
        want = settings.settings.config.autostart;
    }
    check_legacy_autostart(s.hive, want);
    auto expected = autostart_command_line(s);
    if (!expected) {
        HLOG_WARN(kTarget, fmt::format("autostart entry not checked: {}", expected.error()), {"want", want});
        return;
    }
    EntryState entry = read_entry(s.hive);
    if (const auto* bad = std::get_if<EntryUnreadable>(&entry)) {
        HLOG_WARN(kTarget, fmt::format("autostart entry «{}» not read: {}", kEntryName, bad->why));
    }
    std::string record_hex;
    const Approval approval = read_approval(s.hive, record_hex);
    const Action action = decide_autostart(want, approval, entry, *expected);
    HLOG_DEBUG(kTarget, "autostart: startup check", {"want", want}, {"entry", entry_debug(entry)},
               {"approval", approval_name(approval)}, {"record", record_hex}, {"expected", *expected},
               {"action", action_debug(action)});

    if (const auto* keep = std::get_if<Keep>(&action)) {
        HLOG_DEBUG(kTarget, "autostart entry left as it is", {"why", keep->why});
    } else if (const auto* write = std::get_if<Write>(&action)) {
        if (auto written = write_autostart_entry(s.hive, *expected); written) {
            HLOG_INFO(kTarget, "autostart entry rewritten to start this exe", {"old", or_dash(write->old)},
                      {"new", *expected}, {"why", write->why});
        } else {
            HLOG_WARN(kTarget,
                      fmt::format("autostart entry not rewritten: {}; sign-in may start another exe or nothing",
                                  written.error().text),
                      {"old", or_dash(write->old)}, {"new", *expected}, {"why", write->why});
        }
        if (write->clear_record) remove_startup_record(s.hive, "a stale «disabled» record under a missing entry");
    } else if (const auto* remove = std::get_if<Remove>(&action)) {
        auto removed = remove_autostart_entry(s.hive);
        if (!removed) {
            HLOG_WARN(kTarget, fmt::format("autostart entry not removed ({}); sign-in may still start Halvern",
                                           removed.error().text),
                      {"old", or_dash(remove->old)});
        } else if (*removed) {
            HLOG_INFO(kTarget, "autostart entry removed: config.json has autostart off", {"old", **removed});
        } else {
            HLOG_DEBUG(kTarget, "autostart entry already gone when it was to be removed");
        }
        remove_startup_record(s.hive, "config.json has autostart off");
    } else {
        adopt_disabled(settings, s, std::get<AdoptDisabled>(action).old);
    }
}

std::optional<std::string> apply_autostart(core::agent::SharedSettings& settings, bool enabled, std::string_view from,
                                           const AutostartSeams& seams) {
    std::unique_ptr<reg::Hive> own;
    const ResolvedSeams s = resolve(seams, own);
    std::optional<std::string> failure;
    if (enabled) {
        auto command = autostart_command_line(s);
        if (!command) {
            failure = command.error();
        } else if (auto written = write_autostart_entry(s.hive, *command); !written) {
            failure = fmt::format("HKCU\\{} «{}» not written: {}", platform::kRunKeyPath, kEntryName,
                                  written.error().text);
        } else {
            remove_startup_record(s.hive, "the owner switched autostart on");
            HLOG_INFO(kTarget, "autostart on: entry written", {"command", *command});
        }
    } else {
        auto removed = remove_autostart_entry(s.hive);
        if (!removed) {
            failure = fmt::format("HKCU\\{} «{}» not removed: {}", platform::kRunKeyPath, kEntryName,
                                  removed.error().text);
        } else {
            if (*removed) {
                HLOG_INFO(kTarget, "autostart off: entry removed", {"old", **removed});
            } else {
                HLOG_INFO(kTarget, "autostart off: there was no entry to remove");
            }
            remove_startup_record(s.hive, "the owner switched autostart off");
        }
    }
    if (failure) {
        HLOG_WARN(kSystem, fmt::format("autostart entry not changed: {}", *failure), {"enabled", enabled},
                  {"from", from});
        return failure;
    }
    HLOG_INFO(kSystem, "autostart changed", {"enabled", enabled}, {"from", from});

    bool was = false;
    std::optional<std::string> result;
    {
        std::lock_guard lock(settings.mutex);
        auto& config = settings.settings.config;
        was = config.autostart;
        config.autostart = enabled;
        // Switching on from anywhere answers the card.
        if (enabled) (void)core::config::answer_autostart_card(config, from);
        if (settings.settings.path) {
            if (auto saved = core::config::write_config(config, *settings.settings.path); !saved) {
                result = saved.error().display();
            }
        }
    }
    if (result) {
        HLOG_WARN(kSystem, fmt::format("autostart choice not saved to config.json: {}", *result), {"enabled", enabled});
    }
    if (was != enabled) record_autostart_event(s, enabled);
    return result;
}

}  // namespace halvern::app::autostart
