#include "app/src/owner/autostart/entry.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/autostart_entry.hpp"
#include "platform/process.hpp"

namespace halvern::app::autostart {

namespace reg = platform::registry;

ResolvedSeams resolve(const AutostartSeams& seams, std::unique_ptr<reg::Hive>& own) {
    reg::Hive* hive = seams.hive;
    if (!hive) {
        own = reg::user_hive();
        hive = own.get();
    }
    return ResolvedSeams{
        *hive,
        seams.exe_path ? seams.exe_path : [] { return platform::this_program_path(); },
        seams.command_form ? seams.command_form : [](std::string_view p) { return platform::autostart_command(p); },
        seams.clock ? *seams.clock : base::system_clock(),
        seams.events ? *seams.events : core::agent_events::installed_queue(),
    };
}

std::expected<std::string, std::string> autostart_command_line(const ResolvedSeams& seams) {
    auto exe = seams.exe_path();
    if (!exe) return std::unexpected(fmt::format("this exe's path is unknown: {}", exe.error().display()));
    const std::string path = exe->string();
    if (!base::is_valid_utf8(path)) {
        return std::unexpected(fmt::format("the exe path is not valid Unicode: {}", base::utf8_lossy(path)));
    }
    if (path.empty()) return std::unexpected(std::string("the exe path is empty"));
    if (path.find('"') != std::string::npos) {
        return std::unexpected(fmt::format("the exe path contains a double quote: {}", path));
    }
    return seams.command_form(path);
}

bool same_command(std::string_view a, std::string_view b) {
    return a == b || i18n::unicode_lower(a) == i18n::unicode_lower(b);
}

reg::KeyResult<std::string> read_text_value(reg::Key& key, std::string_view name) {
    auto raw = key.read(name);
    if (!raw) return std::unexpected(raw.error());
    switch (raw->type) {
        case reg::kRegSz:
        case reg::kRegExpandSz: return reg::utf16le_text(raw->bytes);
        case reg::kRegMultiSz: return reg::utf16le_text(raw->bytes, true);
        default:
            return std::unexpected(
                reg::KeyError{false, fmt::format("the value is {}, not a text", reg::value_type_name(raw->type))});
    }
}

std::string entry_debug(const EntryState& entry) {
    if (const auto* c = std::get_if<EntryCommand>(&entry)) return "Command(" + base::quoted(c->text) + ")";
    if (const auto* u = std::get_if<EntryUnreadable>(&entry)) return "Unreadable(" + base::quoted(u->why) + ")";
    return "Absent";
}

EntryState read_entry(reg::Hive& hive) {
    auto key = hive.open(platform::kRunKeyPath, reg::Access::read);
    if (!key) {
        if (key.error().not_found) return EntryAbsent{};
        return EntryUnreadable{fmt::format("HKCU\\{} not opened: {}", platform::kRunKeyPath, key.error().text)};
    }
    auto text = read_text_value(**key, kEntryName);
    if (!text) {
        if (text.error().not_found) return EntryAbsent{};
        return EntryUnreadable{text.error().text};
    }
    return EntryCommand{std::move(*text)};
}

reg::KeyResult<std::optional<reg::RawValue>> read_startup_record(reg::Hive& hive, std::string_view name) {
    return reg::read_value(hive, platform::kStartupApprovedKeyPath, name);
}

std::string_view approval_name(Approval approval) {
    switch (approval) {
        case Approval::no_record: return "no record";
        case Approval::enabled: return "enabled";
        case Approval::disabled: return "disabled";
        case Approval::unreadable: return "unreadable";
    }
    return "unreadable";
}

Approval approval_of(const reg::RawValue& record) {
    if (record.type != reg::kRegBinary || record.bytes.size() < 4) return Approval::unreadable;
    return (record.bytes[0] & 1) != 0 ? Approval::disabled : Approval::enabled;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

reg::KeyResult<void> write_autostart_entry(reg::Hive& hive, std::string_view command) {
    auto key = reg::open_hkcu_key_for_write(hive, platform::kRunKeyPath);
    if (!key) return std::unexpected(key.error());
    return key->key->set(kEntryName, reg::text_value(command, reg::kRegSz));
}

reg::KeyResult<std::optional<std::string>> remove_autostart_entry(reg::Hive& hive) {
    auto key = hive.open(platform::kRunKeyPath, reg::Access::read_and_set);
    if (!key) {
        if (key.error().not_found) return std::optional<std::string>();
        return std::unexpected(key.error());
    }
    std::string text;
    if (auto read = read_text_value(**key, kEntryName)) {
        text = std::move(*read);
    } else if (read.error().not_found) {
        return std::optional<std::string>();
    } else {
        // Not a text: removed all the same.
        text = fmt::format("<not readable: {}>", read.error().text);
    }
    if (auto removed = (*key)->remove(kEntryName); !removed) {
        if (removed.error().not_found) return std::optional<std::string>();
        return std::unexpected(removed.error());
    }
    return std::optional<std::string>(std::move(text));
}

void remove_startup_record(reg::Hive& hive, std::string_view why) {
    auto not_removed = [why](const std::string& error) {
        HLOG_WARN(kTarget,
                  fmt::format("Task Manager's startup record for «{}» not removed ({}); if it says disabled, Windows "
                              "skips the entry at sign-in",
                              kEntryName, error),
                  {"why", why});
    };
    auto no_record = [why] {
        HLOG_DEBUG(kTarget, fmt::format("no Task Manager startup record for «{}»", kEntryName), {"why", why});
    };
    auto record = read_startup_record(hive);
    if (!record) return not_removed(record.error().text);
    if (!*record) return no_record();
    auto key = hive.open(platform::kStartupApprovedKeyPath, reg::Access::set);
    if (!key) return not_removed(key.error().text);
    auto removed = (*key)->remove(kEntryName);
    if (!removed) {
        if (removed.error().not_found) return no_record();
        return not_removed(removed.error().text);
    }
    HLOG_INFO(kTarget, fmt::format("Task Manager's startup record for «{}» removed", kEntryName), {"why", why},
              {"was", approval_name(approval_of(**record))}, {"bytes", hex_bytes((*record)->bytes)});
}

}  // namespace halvern::app::autostart
