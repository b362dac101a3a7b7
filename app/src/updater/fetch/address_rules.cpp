#include "app/src/updater/fetch/address_rules.hpp"

#include <fmt/format.h>

#include "app/src/updater/fetch/text_cut.hpp"
#include "core/state/config/server_hosts.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::updater::fetch {

std::optional<std::string> check_update_address(const Url& url) {
    if (url.scheme() != "https") return fmt::format("{}: is not https", url.scheme());
    if (!url.username().empty() || !url.password().empty()) return "carries credentials";
    switch (url.host_kind()) {
        case HostKind::Domain: {
            const std::string& host = url.host();
            auto primary = core::production_host();
            auto ru = core::ru_entry_host();
            if (host != i18n::ascii_lower(primary) && host != i18n::ascii_lower(ru)) {
                std::string shown = host.size() <= 253 ? host : quote_cut(host, 253);
                return fmt::format("{} is not {} or {}", shown, primary, ru);
            }
            if (url.port()) return fmt::format("port {}: only https's own port is ours", *url.port());
            return std::nullopt;
        }
        case HostKind::Ipv4:
        case HostKind::Ipv6:
            return fmt::format("{} is an IP address, not our host", url.host());
        default:
            return "has no host";
    }
}

}  // namespace halvern::app::updater::fetch
