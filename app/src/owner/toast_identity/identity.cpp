#include "app/src/owner/toast_identity/identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "app/src/ground/toast/toast.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/state/config/data_dir.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/app_entry.hpp"
#include "platform/durable.hpp"
#include "platform/process.hpp"

namespace halvern::app::toast_identity {

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

constexpr std::string_view kAumidRoot = "Software\\Classes\\AppUserModelId";

struct PendingWrite {
    std::string_view name;
    reg::RegistryText old;
    std::string text;
};

bool is_expand_text(const reg::RegistryText& r, std::string_view want) {
    const auto* t = std::get_if<reg::TextValue>(&r);
    return t && t->type == reg::kRegExpandSz && t->text == want;
}

base::Result<void> make_folders(const fs::path& dir) {
    // Each folder made is private; those in place are left as they are.
    if (auto made = platform::real_files().create_directories(dir); !made) return base::fail(made.error().error);
    return {};
}

// The icon file in place, or none (logged why).
std::optional<fs::path> place_icon(const IdentityPorts& ports) {
    auto data = ports.data_dir ? ports.data_dir() : base::Result<fs::path>(base::fail("no data directory"));
    if (!data) {
        HLOG_WARN(kIdentityTarget,
                  fmt::format("toast icon not placed: data directory unavailable ({})", data.error().display()));
        return std::nullopt;
    }
    fs::path folder = *data / "icons";
    fs::path path = folder / "notification.png";
    platform::clear_on_first_read(platform::real_files(), path, platform::RecordOwner{kIdentityTarget, "toast icon"});
    std::string why;
    // Through the file layer's one reading: a link, a pipe or another
    // user's file at the icon's name is no icon of ours, and is written anew.
    auto have = platform::real_files().read(path);
    if (!have) {
        why = have.error().kind == platform::FileErrorKind::NotFound
                  ? std::string("missing")
                  : fmt::format("not readable ({})", have.error().display());
    } else if (have->size() == ports.icon.size() &&
               std::equal(have->begin(), have->end(), ports.icon.begin(),
                          [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; })) {
        HLOG_DEBUG(kIdentityTarget, "toast icon already in place", {"path", path.string()});
    } else {
        why = fmt::format("differs ({} bytes on disk, {} in this build)", have->size(), ports.icon.size());
    }
    if (!why.empty()) {
        if (auto made = make_folders(folder); !made) {
            HLOG_WARN(kIdentityTarget, fmt::format("toast icon not written: {}",
                                                   fmt::format("create {}: {}", folder.string(), made.error().display())));
            return std::nullopt;
        }
        const std::string_view bytes(reinterpret_cast<const char*>(ports.icon.data()), ports.icon.size());
        platform::ReplaceSeams seams;
        seams.log_target = kIdentityTarget;
        seams.who = "toast icon";
        if (auto written = platform::replace_record(platform::real_files(), path, bytes, seams); !written) {
            HLOG_WARN(kIdentityTarget, fmt::format("toast icon not written: {}",
                                                   fmt::format("write {}: {}", path.string(), written.error().display())));
            return std::nullopt;
        }
        HLOG_INFO(kIdentityTarget, "toast icon written", {"path", path.string()}, {"why", why},
                  {"bytes", ports.icon.size()});
    }
    if (!base::is_valid_utf8(path.string())) {
        HLOG_WARN(kIdentityTarget, "toast icon path is not valid Unicode; IconUri not set to it",
                  {"path", base::utf8_lossy(path.string())});
        return std::nullopt;
    }
    return path;
}

void note_identity(std::string_view identifier, const IdentityPorts& ports) {
    auto exe = ports.exe_path ? ports.exe_path() : base::Result<fs::path>(base::fail("no way to ask"));
    if (!exe) {
        HLOG_WARN(kIdentityTarget,
                  fmt::format("toasts will not be shown: the shell's notification plug-in needs this exe's path, and it "
                              "cannot be found ({})",
                              exe.error().display()));
        return;
    }
    auto sender = toast::sender_for(exe->string());
    if (auto folder = toast::dev_build_folder(exe->string())) {
        HLOG_DEBUG(kIdentityTarget,
                   fmt::format("toasts go out as Windows PowerShell: the exe lies in target\\{}, where the shell's "
                               "notification plug-in sets no app id (a development build); the identifier is "
                               "registered all the same, for copies of the exe elsewhere",
                               *folder),
                   {"exe", exe->string()}, {"sender", toast::sender_text(sender)});
        return;
    }
    HLOG_DEBUG(kIdentityTarget,
               fmt::format("toasts go out as {}: the exe is not in target\\debug or target\\release", identifier),
               {"exe", exe->string()}, {"sender", toast::sender_text(sender)});
}

void place_desktop_entry(std::string_view identifier, std::string_view name, const std::optional<fs::path>& icon,
                         const IdentityPorts& ports) {
    if (!ports.env) return;
    auto written = platform::ensure_app_entry(*ports.env, identifier, name, icon);
    auto file = platform::app_entry_file(*ports.env, identifier);
    std::string where = file ? file->string() : std::string("-");
    if (!written) {
        HLOG_WARN(kIdentityTarget,
                  fmt::format("toast desktop entry not written ({}); toasts may show without Halvern's name or icon",
                              written.error().display()),
                  {"path", where});
    } else if (*written) {
        HLOG_INFO(kIdentityTarget, "toast desktop entry written", {"path", where});
    } else {
        HLOG_DEBUG(kIdentityTarget, "toast desktop entry already in place", {"path", where});
    }
}

}  // namespace

IdentityPorts system_identity_ports() {
    IdentityPorts ports;
    ports.hive = &reg::system_user_hive();
    ports.data_dir = [] { return core::paths::data_dir(); };
    ports.exe_path = [] { return platform::this_program_path(); };
    ports.env = &platform::system_environment();
    return ports;
}

std::optional<std::string> identifier_refusal(std::string_view identifier) {
    if (identifier.empty()) return std::string("the identifier is empty");
    if (identifier.find('\\') != std::string_view::npos) {
        return fmt::format("the identifier contains a backslash: {}", identifier);
    }
    std::size_t chars = i18n::code_point_count(identifier);
    if (chars > kMostIdentifierChars) {
        return fmt::format("the identifier is {} characters long, more than {}: {}", chars, kMostIdentifierChars,
                           identifier);
    }
    return std::nullopt;
}

void register_toast_identity(std::string_view identifier, std::optional<std::string_view> product,
                             const IdentityPorts& ports) {
    note_identity(identifier, ports);
    // The name toasts carry.
    std::string display_name;
    if (product) {
        display_name = std::string(*product);
    } else {
        HLOG_WARN(kIdentityTarget,
                  "the shell configuration has no productName; toasts are registered under the identifier",
                  {"aumid", identifier});
        display_name = std::string(identifier);
    }
    // An identifier the registry cannot hold is not registered.
    if (auto refusal = identifier_refusal(identifier)) {
        HLOG_WARN(kIdentityTarget, fmt::format("toast registration skipped: {}; toasts may not be shown", *refusal));
        return;
    }
    const std::string key = fmt::format("{}\\{}", kAumidRoot, identifier);
    const std::string key_log = "HKCU\\" + key;
    // 5. the icon, and the desktop entry beside the store
    std::optional<fs::path> icon = place_icon(ports);
    place_desktop_entry(identifier, display_name, icon, ports);
    // What the registry holds now.
    reg::RegistryText display_read = reg::Absent{};
    reg::RegistryText icon_read = reg::Absent{};
    auto opened = ports.hive->open(key, reg::Access::read);
    if (!opened) {
        if (!opened.error().not_found) {
            HLOG_WARN(kIdentityTarget,
                      fmt::format("toast registration not read ({}); writing it whole", opened.error().text),
                      {"key", key_log});
        }
    } else {
        display_read = reg::read_registry_text(**opened, "DisplayName");
        icon_read = reg::read_registry_text(**opened, "IconUri");
    }
    // Only the values that differ are written.
    std::vector<PendingWrite> writes;
    if (!is_expand_text(display_read, display_name)) writes.push_back({"DisplayName", display_read, display_name});
    std::string icon_text = icon ? icon->string() : std::string();
    if (icon && !is_expand_text(icon_read, icon_text)) writes.push_back({"IconUri", icon_read, icon_text});
    HLOG_DEBUG(kIdentityTarget, "toast registration: checked", {"key", key_log},
               {"display_name", reg::autostart_value_text(display_read)},
               {"icon_uri", reg::autostart_value_text(icon_read)}, {"wanted_display_name", display_name},
               {"wanted_icon_uri", icon ? icon_text : std::string("- (left as it is)")}, {"writes", writes.size()});
    if (!icon) {
        HLOG_WARN(kIdentityTarget,
                  "toast registration: IconUri left as it is, the icon is not in place; toasts may show without "
                  "Halvern's icon",
                  {"icon_uri", reg::autostart_value_text(icon_read)});
    }
    if (writes.empty()) {
        HLOG_DEBUG(kIdentityTarget, "toast registration: already registered (DisplayName, IconUri); nothing written",
                   {"aumid", identifier});
        return;
    }
    auto for_write = reg::open_hkcu_key_for_write(*ports.hive, key);
    if (!for_write) {
        HLOG_WARN(kIdentityTarget,
                  fmt::format("toast registration not written: key not opened ({}); toasts may show without Halvern's "
                              "name or icon, or not at all",
                              for_write.error().text),
                  {"key", key_log});
        return;
    }
    for (const auto& w : writes) {
        auto set = for_write->key->set(w.name, reg::text_value(w.text, reg::kRegExpandSz));
        if (set) {
            HLOG_INFO(kIdentityTarget, "toast registration written", {"key", key_log}, {"value", w.name},
                      {"old", reg::autostart_value_text(w.old)}, {"new", w.text});
        } else {
            HLOG_WARN(kIdentityTarget,
                      fmt::format("toast registration not written ({}); toasts may show without Halvern's name or "
                                  "icon, or not at all",
                                  set.error().text),
                      {"key", key_log}, {"value", w.name}, {"old", reg::autostart_value_text(w.old)}, {"new", w.text});
        }
    }
}

}  // namespace halvern::app::toast_identity
