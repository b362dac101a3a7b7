#pragma once
// Which Telegram names the pairing deep link uses: the bot's username and
// the Mini App's short name come with each pairing code from the backend,
// and config.json may override either. Without both there is no link and
// the window shows the code alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::core::qr {

enum class LinkSource : std::uint8_t { Config, Server };
[[nodiscard]] std::string_view link_source_name(LinkSource source);  // "config", "server"

struct LinkNames {
    std::optional<std::string> bot_username;
    std::optional<std::string> miniapp_short_name;
};

struct LinkTarget {
    std::string bot_username;
    std::string miniapp_short_name;
    LinkSource bot_from = LinkSource::Server;
    LinkSource short_name_from = LinkSource::Server;
};

struct ChosenName {
    std::string value;
    LinkSource from = LinkSource::Server;
};

// The trimmed value when it is a Telegram name (1 to 64 ASCII letters,
// digits or "_"); none for an absent or blank value, and a warning for any
// other.
[[nodiscard]] std::optional<std::string> telegram_name(std::string_view field, LinkSource source,
                                                       const std::optional<std::string>& value);
// The config's value wins over the backend's; a warning when they differ
// beyond ASCII case.
[[nodiscard]] std::optional<ChosenName> choose_link_name(std::string_view field,
                                                         const std::optional<std::string>& config_value,
                                                         const std::optional<std::string>& server_value);
[[nodiscard]] std::optional<LinkTarget> pairing_link_target(const LinkNames& config, const LinkNames& server);

// The Mini App deep link opening at full height with the code filled in.
[[nodiscard]] std::string pairing_link(const LinkTarget& target, std::string_view code);

}  // namespace halvern::core::qr
