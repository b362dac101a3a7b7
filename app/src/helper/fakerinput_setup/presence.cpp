#include "app/src/helper/fakerinput_setup/presence.hpp"

#include <fmt/format.h>

#include "app/src/helper/fakerinput_setup/progress/progress.hpp"
#include "app/src/helper/fakerinput_setup/windows_installer/products.hpp"
#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace halvern::app::fakerinput_setup {

namespace wi = windows_installer;

namespace {

std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
}

}  // namespace

DeviceProbe hid_probe(std::shared_ptr<platform::WindowsInstaller> msi) {
    return [msi]() -> input::FakerInputProbe {
        platform::HidDevices* hid = msi ? msi->hid_devices() : nullptr;
        if (!hid) return input::ProbeAbsent{};
        auto found = input::find_fakerinput_device(*hid);
        if (auto* device = std::get_if<input::FakerInputDevice>(&found)) {
            input::close_win_handle(*hid, device->control);
            input::close_win_handle(*hid, device->write_event);
        }
        return found;
    };
}

PresenceReader::PresenceReader(std::shared_ptr<platform::WindowsInstaller> msi, DeviceProbe probe)
    : msi_(std::move(msi)), probe_(std::move(probe)) {}

bool PresenceReader::probe_device() {
    auto found = probe_ ? probe_() : input::FakerInputProbe{input::ProbeAbsent{}};
    if (std::holds_alternative<input::FakerInputDevice>(found)) return true;
    if (auto* error = std::get_if<base::Error>(&found)) {
        HLOG_WARN(kSetupTarget, "FakerInput device probe failed; counted as absent", {"error", error->display()});
    }
    return false;
}

DriverPresence PresenceReader::read_fakerinput_driver(std::string_view context) {
    const bool device = probe_device();
    std::vector<RegisteredProduct> registered;
    const std::string product_code(wi::kProductCode);
    const std::int32_t own_state = msi_->query_product_state(base::utf8_to_utf16(product_code));
    HLOG_DEBUG(wi::kTarget, "FakerInput: Windows Installer product state", {"product", product_code},
               {"state", own_state}, {"meaning", wi::product_state_meaning(own_state)});
    if (wi::product_registered(own_state)) registered.push_back({product_code, wi::read_product_version(*msi_, product_code)});

    const std::string upgrade(wi::kUpgradeCode);
    const std::u16string upgrade_wide = base::utf8_to_utf16(upgrade);
    std::vector<std::string> related;
    for (std::uint32_t index = 0; index < 64; ++index) {
        std::array<char16_t, 39> buffer{};
        const std::uint32_t r = msi_->enum_related_products(upgrade_wide, index, buffer);
        if (r == platform::msi_result::kNoMoreItems) break;
        if (r != platform::msi_result::kSuccess) {
            HLOG_WARN(wi::kTarget,
                      "FakerInput: enumerating related Windows Installer products failed; other versions may be missed",
                      {"upgrade_code", upgrade}, {"index", index}, {"error", r});
            break;
        }
        std::size_t length = 0;
        while (length < buffer.size() && buffer[length] != u'\0') ++length;
        related.push_back(base::utf16_to_utf8_lossy(std::u16string_view(buffer.data(), length)));
    }
    HLOG_DEBUG(wi::kTarget, "FakerInput: products registered under the UpgradeCode", {"upgrade_code", upgrade},
               {"related", list_text(related)});
    for (const std::string& code : related) {
        if (!wi::is_product_code(code)) {
            HLOG_WARN(wi::kTarget, "FakerInput: Windows Installer returned a malformed related product code; ignored",
                      {"product", code});
            continue;
        }
        if (base::iequals_ascii(code, product_code)) continue;
        const std::int32_t state = msi_->query_product_state(base::utf8_to_utf16(code));
        if (!wi::product_registered(state)) {
            HLOG_DEBUG(wi::kTarget, "FakerInput: related product listed but not installed here; ignored", {"product", code},
                       {"state", state}, {"meaning", wi::product_state_meaning(state)});
            continue;
        }
        auto version = wi::read_product_version(*msi_, code);
        if (version && *version == wi::kEmbeddedVersion) {
            HLOG_DEBUG(wi::kTarget, "FakerInput: the embedded version is registered under another ProductCode",
                       {"product", code}, {"version", *version});
        } else {
            HLOG_INFO(wi::kTarget, "FakerInput: another FakerInput version is registered with Windows Installer",
                      {"product", code}, {"version", version.value_or("?")}, {"embedded", wi::kEmbeddedVersion});
        }
        registered.push_back({code, version});
    }
    if (registered.size() > 1) {
        std::vector<std::string> shown;
        for (const auto& p : registered) shown.push_back(p.code + " " + p.version.value_or("?"));
        HLOG_WARN(wi::kTarget, "FakerInput: several FakerInput products are registered; operations act on the first",
                  {"products", list_text(shown)});
    }
    DriverPresence presence;
    if (!registered.empty()) presence.product = registered.front();
    presence.state = registered.empty() ? (device ? DriverState::InstalledExternal : DriverState::NotInstalled)
                                        : (device ? DriverState::Installed : DriverState::Broken);
    const std::string state_name(driver_state_name(presence.state));
    HLOG_DEBUG(kSetupTarget, "FakerInput driver read (no input sent)", {"context", context}, {"device", device},
               {"product", presence.product ? presence.product->code : std::string("-")},
               {"version", presence.product && presence.product->version ? *presence.product->version : std::string("-")},
               {"state", state_name});
    note_driver_state(presence.state, [&](std::optional<DriverState> from) {
        HLOG_INFO(kSetupTarget, "FakerInput driver state changed",
                  {"from", from ? std::string(driver_state_name(*from)) : std::string("-")}, {"to", state_name},
                  {"context", context});
    });
    return presence;
}

}  // namespace halvern::app::fakerinput_setup
