#include "core/orchestrator/qr/link_target.hpp"

#include <fmt/core.h>

#include "base/ascii.hpp"
#include "base/log/log.hpp"

namespace halvern::core::qr {

namespace {

constexpr std::string_view kTarget = "halvern_core::qr";
constexpr std::size_t kMaxName = 64;

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string_view link_source_name(LinkSource source) { return source == LinkSource::Config ? "config" : "server"; }

std::optional<std::string> telegram_name(std::string_view field, LinkSource source,
                                         const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = base::trim_c_space(*value);
    if (trimmed.empty()) return std::nullopt;
    bool ok = trimmed.size() <= kMaxName;
    for (char c : trimmed) ok = ok && name_char(c);
    if (!ok) {
        // The value is outside input: cut at the name's bound before it is logged.
        HLOG_WARN(kTarget, "pairing link: not a Telegram name (letters, digits, _); ignored", {"field", field},
                  {"source", link_source_name(source)}, {"len", static_cast<std::uint64_t>(trimmed.size())},
                  {"value", std::string(trimmed.substr(0, kMaxName))});
        return std::nullopt;
    }
    return std::string(trimmed);
}

std::optional<ChosenName> choose_link_name(std::string_view field, const std::optional<std::string>& config_value,
                                           const std::optional<std::string>& server_value) {
    auto c = telegram_name(field, LinkSource::Config, config_value);
    auto s = telegram_name(field, LinkSource::Server, server_value);
    if (c) {
        if (!s || base::iequals_ascii(*s, *c)) {
            HLOG_DEBUG(kTarget, "pairing link: config.json value used", {"field", field}, {"value", *c},
                       {"server", s ? *s : std::string("-")});
        } else {
            HLOG_WARN(kTarget,
                      "pairing link: config.json overrides the backend's value; the link opens a different bot or "
                      "app than the backend runs",
                      {"field", field}, {"config", *c}, {"server", *s});
        }
        return ChosenName{std::move(*c), LinkSource::Config};
    }
    if (s) return ChosenName{std::move(*s), LinkSource::Server};
    return std::nullopt;
}

std::string pairing_link(const LinkTarget& target, std::string_view code) {
    std::string link = "https://t.me/";
    link += target.bot_username;
    link += '/';
    link += target.miniapp_short_name;
    link += "?startapp=";
    link += code;
    return link;
}

std::optional<LinkTarget> pairing_link_target(const LinkNames& config, const LinkNames& server) {
    auto bot = choose_link_name("bot_username", config.bot_username, server.bot_username);
    auto app = choose_link_name("miniapp_short_name", config.miniapp_short_name, server.miniapp_short_name);
    if (bot && app) {
        LinkTarget target{bot->value, app->value, bot->from, app->from};
        HLOG_DEBUG(kTarget, "pairing link target chosen", {"bot_username", target.bot_username},
                   {"bot_from", link_source_name(target.bot_from)}, {"miniapp_short_name", target.miniapp_short_name},
                   {"short_name_from", link_source_name(target.short_name_from)},
                   {"link", pairing_link(target, "<code>")}, {"opens", "full height (no mode)"});
        return target;
    }
    const std::string_view missing = !bot && !app ? "the bot and the Mini App short name"
                                     : !bot       ? "the bot"
                                                  : "the Mini App short name";
    HLOG_WARN(kTarget,
              fmt::format("no pairing link: {} unknown — the backend sent none (older than the field, or "
                          "TG_BOT_USERNAME / TG_MINIAPP_SHORT_NAME unset) and config.json has no override; the window "
                          "shows the code only",
                          missing),
              {"bot_username", bot ? bot->value : std::string("-")},
              {"miniapp_short_name", app ? app->value : std::string("-")},
              {"server_sent_bot", server.bot_username.has_value()},
              {"server_sent_short_name", server.miniapp_short_name.has_value()});
    return std::nullopt;
}

}  // namespace halvern::core::qr
