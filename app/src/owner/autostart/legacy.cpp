#include "app/src/owner/autostart/legacy.hpp"

#include <fmt/format.h>

#include "app/src/owner/autostart/entry.hpp"
#include "base/log/log.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/autostart_entry.hpp"

namespace halvern::app::autostart {

namespace reg = platform::registry;

bool starts_former_build(std::string_view command) {
    const std::string lower = i18n::ascii_lower(command);
    for (std::string_view name : {std::string_view("vantrel-app.exe"), std::string_view("vantrel.exe")}) {
        for (auto at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
            const bool start_ok = at == 0 || lower[at - 1] == '"' || lower[at - 1] == '/' || lower[at - 1] == '\\';
            const std::size_t end = at + name.size();
            const bool end_ok = end == lower.size() || lower[end] == ' ' || lower[end] == '"';
            if (start_ok && end_ok) return true;
        }
    }
    return false;
}

void check_legacy_autostart(reg::Hive& hive, bool want) {
    auto key = hive.open(platform::kRunKeyPath, reg::Access::read_and_set);
    if (!key) {
        HLOG_WARN(kLegacyTarget, fmt::format("legacy autostart entry not checked: HKCU\\{} not opened: {}",
                                             platform::kRunKeyPath, key.error().text));
        return;
    }
    auto text = read_text_value(**key, kLegacyName);
    if (!text) {
        if (text.error().not_found) {
            HLOG_DEBUG(kLegacyTarget, fmt::format("no legacy autostart entry «{}»", kLegacyName));
        } else {
            HLOG_WARN(kLegacyTarget,
                      fmt::format("legacy autostart entry «{}» not read: {}", kLegacyName, text.error().text));
        }
        return;
    }
    const std::string command(i18n::trim_unicode(*text));
    if (!starts_former_build(*text)) {
        HLOG_DEBUG(kLegacyTarget, fmt::format("autostart entry «{}» points at something else; left alone", kLegacyName),
                   {"command", command});
        return;
    }
    if (auto removed = (*key)->remove(kLegacyName); !removed) {
        HLOG_WARN(kLegacyTarget,
                  fmt::format("legacy autostart entry «{}» not removed: {}; the old build may still start at sign-in",
                              kLegacyName, removed.error().text),
                  {"command", command});
        return;
    }
    if (auto approved = hive.open(platform::kStartupApprovedKeyPath, reg::Access::set); !approved) {
        HLOG_DEBUG(kLegacyTarget, fmt::format("StartupApproved key not opened: {}", approved.error().text));
    } else if (auto gone = (*approved)->remove(kLegacyName); gone) {
        HLOG_DEBUG(kLegacyTarget, "legacy StartupApproved record removed");
    } else if (gone.error().not_found) {
        HLOG_DEBUG(kLegacyTarget, "no legacy StartupApproved record");
    } else {
        HLOG_DEBUG(kLegacyTarget, fmt::format("legacy StartupApproved record not removed: {}", gone.error().text));
    }
    HLOG_INFO(kLegacyTarget,
              fmt::format("legacy autostart entry «{}» removed; the «{}» entry follows config.json", kLegacyName,
                          kEntryName),
              {"command", command}, {"autostart", want});
}

}  // namespace halvern::app::autostart
