#include "app/src/start/startup/log_setup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/src/logs/log_route/file_layer.hpp"
#include "app/src/logs/log_route/start_report.hpp"
#include "app/src/logs/log_route/teardown.hpp"
#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/log/stderr_sink.hpp"
#include "base/overload.hpp"
#include "base/quote.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::startup {

namespace {

// How much of system.log's end the start note keeps.
constexpr std::size_t kStartNoteTailBytes = 64;

// The union of two filters: each target at the more detailed of the two.
log::Filter union_of(const log::Filter& a, const log::Filter& b, const std::vector<std::string>& targets) {
    log::Filter out(std::max(a.default_level(), b.default_level()));
    for (const auto& t : targets) out.set(t, std::max(a.level_for(t), b.level_for(t)));
    return out;
}

// The targets the directives of `text` name.
std::vector<std::string> directive_targets(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto comma = text.find(',', at);
        std::string_view d = text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        auto eq = d.find('=');
        if (eq != std::string_view::npos) out.emplace_back(d.substr(0, eq));
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return out;
}

std::optional<SystemLogStartNote>& note_slot() {
    static auto* note = new std::optional<SystemLogStartNote>();
    return *note;
}

}  // namespace

std::string level_directive(log::Level level) {
    switch (level) {
        case log::Level::Off: return "off";
        case log::Level::Error: return "error";
        case log::Level::Warn: return "warn";
        case log::Level::Info: return "warn,halvern=info";
        case log::Level::Debug: return "warn,halvern=debug";
        case log::Level::Trace: return "trace";
    }
    return "warn,halvern=debug";
}

core::LogLevelChoice log_filter_at_start(const core::config::Config* config, core::build_info::BuildChannel channel,
                                         const platform::Environment& env) {
    core::LogLevelChoice choice;
    choice.channel = channel;
    choice.default_level = core::build_default_level(channel);
    choice.level = choice.default_level;
    auto channel_name = core::build_info::channel_text(channel);
    auto default_name = log::level_name(choice.default_level);

    std::optional<std::string> env_value;
    if (auto v = env.get(std::string(core::kLogFilterVariable))) {
        std::string_view t = i18n::trim_unicode(*v);
        if (!t.empty()) env_value = std::string(t);
    }

    if (!config) {
        choice.problems.push_back(fmt::format("config.json could not be read; logging at the {} build's default, {}",
                                              channel_name, default_name));
    } else {
        if (config->log_level) {
            auto parsed = core::parse_log_level(*config->log_level);
            if (!parsed) {
                choice.problems.push_back(fmt::format("config.json: {}; using the {} build's default, {}",
                                                      parsed.error().display(), channel_name, default_name));
            } else {
                choice.level = core::three_level_form(*parsed);
                choice.configured = choice.level;
            }
        }
        if (config->log_level_rewrite) {
            choice.rewrite = core::LogLevelChoice::Rewrite{config->log_level_rewrite->from,
                                                           config->log_level_rewrite->level,
                                                           config->log_level_rewrite->not_saved};
        }
    }
    choice.filter = level_directive(choice.level);
    if (env_value) {
        auto parsed = log::Filter::parse(*env_value);
        if (parsed) {
            choice.filter = *env_value;
            choice.env_filter = *env_value;
        } else {
            choice.problems.push_back(fmt::format("{}={} does not parse ({}); using the configured level",
                                                  core::kLogFilterVariable, *env_value, parsed.error().display()));
        }
    }
    return choice;
}

ConsoleSink::ConsoleSink(log::Filter filter, bool colour, std::FILE* out)
    : filter_(std::move(filter)), colour_(colour), out_(out) {
    // A line reaches a file or a pipe as soon as it is written.
    std::setvbuf(out_, nullptr, _IOLBF, 0);
}

void ConsoleSink::write(const log::Record& record) {
    std::lock_guard lock(mutex_);
    if (record.level > filter_.level_for(record.target)) return;
    std::string line = log::format_line(record);
    if (colour_) {
        std::string_view level = log::level_name(record.level);
        const std::string upper = base::ascii_upper(level);
        const char* code = record.level == log::Level::Error  ? "31"
                           : record.level == log::Level::Warn ? "33"
                           : record.level == log::Level::Info ? "32"
                                                              : "34";
        auto at = line.find(" " + upper + " ");
        if (at != std::string::npos) line.replace(at + 1, upper.size(), fmt::format("\x1b[{}m{}\x1b[0m", code, upper));
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out_);
}

void ConsoleSink::flush() {
    std::lock_guard lock(mutex_);
    std::fflush(out_);
}

void ConsoleSink::set_filter(log::Filter filter) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
}

SystemLogStartNote system_log_start_note(const base::Result<std::filesystem::path>& logs_dir,
                                         platform::FileSystem& files) {
    SystemLogStartNote note;
    if (!logs_dir) {
        note.error = "no logs folder";
        return note;
    }
    std::filesystem::path file = *logs_dir / "system.log";
    // Through the one opening of the file layer: a link, a pipe or another
    // user's file at the name is said, never read (nor waited on), and the
    // length and the tail are that one file's.
    auto opened = files.open_record(file);
    auto tail = opened ? (*opened)->read_last(kStartNoteTailBytes)
                       : platform::FileResult<std::string>(std::unexpected(opened.error()));
    if (!tail) {
        note.error = fmt::format("{}: {}", file.string(), tail.error().display());
        return note;
    }
    note.length = std::max<std::uint64_t>((*opened)->status().size, tail->size());
    note.tail = std::move(*tail);
    return note;
}

bool console_colour(const platform::Environment& env) {
    auto no_color = env.get("NO_COLOR");
    return !(no_color && !no_color->empty());
}

const std::optional<SystemLogStartNote>& start_note() { return note_slot(); }

std::shared_ptr<logging::Logging> set_up_logging(const core::LogLevelChoice& choice,
                                                 const core::build_info::BuildInfo& build,
                                                 const core::config::Config* config, const platform::Environment& env) {
    auto file_filter = log::Filter::parse(choice.filter).value_or(log::Filter(log::Level::Debug));
    bool lets_through = file_filter.max_level() != log::Level::Off;

    auto logging = std::make_shared<logging::Logging>();
    logging->build_label = core::build_info::build_label(build);
    logging->filter_override = choice.env_filter;
    logging->choice = choice.configured;
    logging->release_channel = choice.channel == core::build_info::BuildChannel::Release;
    logging->recorder = std::make_shared<logging::FlightRecorder>();
    logging->recorder->recording = lets_through;
    log_route::RouterSettings router_settings;
    router_settings.build = logging->build_label;
    auto router = std::make_shared<log_route::RouterShared>(router_settings);
    logging->router = router;
    (void)log_route::install_log_router(router);

    auto console = std::make_shared<ConsoleSink>(file_filter, console_colour(env));
    auto file_layer = std::make_shared<log_route::FileLayerSink>(router, file_filter);
    auto recorder_sink = std::make_shared<logging::FlightRecorderSink>(logging->recorder);
    std::vector<std::string> targets = directive_targets(choice.filter);
    for (auto& t : directive_targets(logging::kFlightRecorderFilter)) targets.push_back(t);
    log::Filter global = lets_through ? union_of(file_filter, recorder_sink->filter(), targets) : file_filter;

    logging->reload = [console, file_layer, recorder_sink, targets](const log::Filter& filter) {
        console->set_filter(filter);
        file_layer->set_filter(filter);
        log::set_filter(union_of(filter, recorder_sink->filter(), targets));
    };
    log::clear_sinks();
    log::add_sink(console);
    log::add_sink(file_layer);
    if (lets_through) log::add_sink(recorder_sink);
    log::set_filter(global);

    note_slot() = system_log_start_note(log_route::logs_dir());
    std::optional<log_route::RouterStart> started;
    if (lets_through) started = log_route::log_router(router);
    log_route::set_session_log(*router,
                               choice.env_filter ? fmt::format("{}={}", core::kLogFilterVariable, *choice.env_filter)
                                                 : std::string(log::level_name(choice.level)),
                               lets_through);
    core::build_info::build_info(build, "halvern_app");
    if (started) log_route::report_log_setup(*started, router->settings, build);
    core::report_log_level(choice);
    if (lets_through) {
        HLOG_INFO("halvern_app_lib::logging",
                  "flight recorder on: recent debug lines kept in memory for «Отправить логи», whatever the file's level",
                  {"window_s", 900}, {"max_bytes", 16777216}, {"filter", logging::kFlightRecorderFilter});
    }
    if (config && config->path) HLOG_INFO("halvern_core::config", "config: " + config->path->string());
    return logging;
}

}  // namespace halvern::app::startup
