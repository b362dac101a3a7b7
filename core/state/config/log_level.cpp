/*
 * Turns log-level words into levels, gives the build's default with its reason, and reports the
 * level in force. parse_log_level returns a level or an UnknownLogLevel holding the refused text,
 * from which display() makes the message. report_log_level gets a LogLevelChoice settled
 * beforehand: it only words and logs it, and changes nothing.
 */
#include "core/state/config/log_level.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "base/quote.hpp"

namespace halvern::core {

namespace {
constexpr std::string_view kTarget = "halvern_core::logging";
}  // namespace

std::string UnknownLogLevel::display() const {
    return fmt::format("unknown log level {} (expected off, info or debug; also trace, error, warn)", base::quoted(text));
}

// The error owns a copy of the text, so it stays usable after the caller's view is gone.
std::expected<Level, UnknownLogLevel> parse_log_level(std::string_view text) {
    if (auto level = log::parse_level_word(text)) return *level;
    return std::unexpected(UnknownLogLevel{std::string(text)});
}

// Error and Warn move up to Info, so the mapped level never logs less than the word asked for.
// Off, Info, Debug and Trace come back unchanged.
Level three_level_form(Level level) {
    if (level == Level::Error || level == Level::Warn) return Level::Info;
    return level;
}

// The channel is ignored, so the reasons given by build_default_reason have to stay true of this
// one value.
Level build_default_level(build_info::BuildChannel) { return Level::Debug; }

std::string_view build_default_reason(build_info::BuildChannel channel) {
    return channel == build_info::BuildChannel::Release
               ? "releases log at debug during the beta test and at info after it"
               : "every session of a development build is a test";
}

void report_log_level(const LogLevelChoice& c) {
    auto channel = build_info::channel_text(c.channel);
    auto reason = build_default_reason(c.channel);
    // Built before the branch because both lines below quote it, also when the environment
    // variable overrides the configured level.
    std::string why = c.configured
                          ? fmt::format("chosen in config.json; the {} build's default is {}, because {}", channel,
                                        log::level_name(c.default_level), reason)
                          : fmt::format("the {} build's default, because {}; none chosen in config.json", channel,
                                        reason);
    if (c.env_filter) {
        HLOG_INFO(kTarget, fmt::format("log filter {} from {}, overriding the configured level {} ({})",
                                       base::quoted(*c.env_filter), kLogFilterVariable, log::level_name(c.level), why));
    } else {
        HLOG_INFO(kTarget, fmt::format("log level {} ({}; filter {}; {} overrides it)", log::level_name(c.level), why,
                                       base::quoted(c.filter), kLogFilterVariable));
    }
    if (c.rewrite) {
        const auto& r = *c.rewrite;
        auto to = log::level_name(r.level);
        // not_saved holds the failure's text. Empty means config.json now has the new word; set
        // means the file keeps the old one, hence a warning.
        if (!r.not_saved) {
            HLOG_INFO(kTarget,
                      fmt::format("config.json: log level {} is now {} — the window's three levels (off, info, "
                                  "debug; error and warn read as info); written back",
                                  base::quoted(r.from), to),
                      {"from", r.from}, {"to", to});
        } else {
            HLOG_WARN(kTarget,
                      fmt::format("config.json: log level {} is read as {} (the window's three levels), but not "
                                  "written back: {}; the next start reads it so again",
                                  base::quoted(r.from), to, *r.not_saved),
                      {"from", r.from}, {"to", to});
        }
    }
    for (const auto& p : c.problems) HLOG_WARN(kTarget, p);
}

}  // namespace halvern::core
