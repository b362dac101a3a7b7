/*
 * Reads and changes the log level for the window. A change runs in a fixed order: the level is
 * checked, the running log is switched under the choice lock, and once that lock is released the
 * choice goes into the settings under their own lock. A refused level or a failed filter swap ends
 * the command before the settings are touched. The flight recorder goes off with the level and on
 * with it, and both commands answer with the same JSON view on success.
 */
#include "app/src/window/home/logging_commands.hpp"

#include <fmt/format.h>

#include "app/src/diagnostics/logging_snapshot.hpp"
#include "app/src/logs/log_route/start_report.hpp"
#include "app/src/window/home/settings_log_target.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/log_level.hpp"
#include "core/state/config/settings_writer.hpp"
#include "core/state/records/agent_events/queue.hpp"

namespace halvern::app::home {

using commands::Answer;
using commands::CallInputs;
using log::Level;

namespace {

std::string choice_name(const std::optional<Level>& choice) {
    return choice ? std::string(log::level_name(*choice)) : std::string("none (the channel's)");
}

// This build's record, for the report of the log files' start.
core::build_info::BuildInfo build_of(const CallInputs& in) {
    // Two dereferences: one for the lookup's result, one for what it holds. Without a build record
    // a default one is used, so the start report can still be made.
    if (auto build = in.state<core::build_info::BuildInfo>("build")) return **build;
    return {};
}

// More verbose: a later level in off, error, warn, info, debug, trace.
bool more_verbose(Level a, Level b) { return static_cast<int>(a) > static_cast<int>(b); }

}  // namespace

std::string logging_view_json(logging::Logging& lg) {
    return diagnostics::logging_view_json(diagnostics::logging_snapshot(lg));
}

void set_flight_recorder(logging::Logging& lg, bool on, std::string_view why) {
    if (!lg.recorder) return;
    std::size_t cleared = 0;
    {
        std::lock_guard lock(lg.recorder->mutex);
        // Asking for the state already held returns here, so a change from info to debug keeps the
        // lines recorded so far.
        if (lg.recorder->recording == on) {
            HLOG_TRACE(kSystemTarget, "flight recorder already so", {"on", on}, {"why", why});
            return;
        }
        lg.recorder->recording = on;
        if (!on) {
            // The count is taken before the clear, for the debug line below; the byte total is
            // zeroed with the lines because it measures them.
            cleared = lg.recorder->lines.size();
            lg.recorder->lines.clear();
            lg.recorder->bytes = 0;
        }
    }
    if (on) {
        HLOG_INFO(kSystemTarget, "flight recorder on", {"why", why}, {"window_s", 900}, {"max_bytes", 16777216},
                  {"filter", logging::kFlightRecorderFilter});
    } else {
        HLOG_INFO(kSystemTarget, "flight recorder off; what it held is dropped", {"why", why});
        HLOG_DEBUG(kSystemTarget, "flight recorder emptied", {"cleared", cleared});
    }
}

void register_logging_commands(commands::Dispatcher& d) {
    d.plain("get_logging", [](CallInputs& in) -> Answer {
        HLV_TRY(lg, in.state<logging::Logging>("logging"));
        return logging_view_json(*lg);
    });
    d.plain("set_log_level", [](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<core::agent::AgentControl>("control"));
        HLV_TRY(lg, in.state<logging::Logging>("logging"));
        HLV_TRY(text, in.text("level"));
        // 1. the level
        auto parsed = core::parse_log_level(text);
        std::optional<std::string> refusal;
        if (!parsed) {
            refusal = parsed.error().display();
        } else if (*parsed != Level::Off && *parsed != Level::Info && *parsed != Level::Debug) {
            // The parser knows more levels than Settings offers, so a well-formed name such as
            // "trace" is turned down here with its own message.
            refusal = fmt::format("log level {} is not one Settings offers (off, info, debug)", log::level_name(*parsed));
        }
        if (refusal) {
            HLOG_DEBUG(kSystemTarget, fmt::format("log level refused: {}", *refusal));
            return std::unexpected(*refusal);
        }
        Level level = *parsed;
        std::string name(log::level_name(level));
        // 2.-6. under the logging lock
        std::optional<std::string> failed;
        {
            // Held from reading the old choice to the end of the swap or its undoing, so two
            // changes at once cannot mix their steps or restore each other's value.
            std::lock_guard lock(lg->choice_mutex);
            std::optional<Level> old_choice = lg->choice;
            lg->choice = level;
            Level old = old_choice.value_or(Level::Debug);
            if (level == Level::Off) {
                // fetch_add returns the value before the addition, so 1 is added to log the new
                // generation: a counter at 4 becomes 5, and 5 is logged.
                auto generation = lg->log_off_generation.fetch_add(1) + 1;
                HLOG_DEBUG(kSystemTarget, "log off chosen: automatic reports opened before it are dropped",
                           {"generation", generation});
            }
            auto line = [&] {
                HLOG_INFO(kSystemTarget, "log level changed", {"old", log::level_name(old)}, {"new", name},
                          {"choice", name}, {"channel", lg->release_channel ? "release" : "dev"});
            };
            // With an override, the filter, the router and the recorder are left alone; only the
            // choice is stored here, and further down it is still saved to the settings.
            if (lg->filter_override) {
                HLOG_INFO(kSystemTarget,
                          fmt::format("log level setting changed; {}={} stays in effect until the app is started "
                                      "without it",
                                      core::kLogFilterVariable, *lg->filter_override),
                          {"old", log::level_name(old)}, {"new", name}, {"choice", name});
            } else if (level == old) {
                HLOG_DEBUG(kSystemTarget, "log level choice changed; the level in effect stays", {"level", name},
                           {"from", choice_name(old_choice)}, {"to", name});
            } else {
                // The change is announced under the more verbose of the two filters. From debug to
                // off it is written now, since the new filter would drop it; from off to info it
                // waits until the reload, since the old filter would drop it.
                if (!more_verbose(level, old)) line();
                // The log files' writer runs for any level but off.
                std::optional<log_route::RouterStart> started;
                // The recorder is stopped before the filter is swapped, so its own "off" line
                // still passes the old filter; for the same reason it is started only after the
                // swap.
                if (level == Level::Off) {
                    set_flight_recorder(*lg, false, "the log level is off");
                } else if (lg->router) {
                    // The router is started before the reload, but its result is kept and reported
                    // after it, when the new filter is in force.
                    started = log_route::log_router(lg->router);
                }
                auto filter = log::Filter::parse(name);
                // Both a parsed filter and a reload handle are needed; lacking either, the running
                // filter stays as it was and the change is undone below.
                if (filter && lg->reload) {
                    lg->reload(*filter);
                    if (lg->router) log_route::set_session_log(*lg->router, name, level != Level::Off);
                    if (more_verbose(level, old)) line();
                    if (started) log_route::report_log_setup(*started, lg->router->settings, build_of(in));
                    if (level != Level::Off) set_flight_recorder(*lg, true, "the log level is on");
                } else {
                    // The choice was stored before the swap, so a failure puts the old one back,
                    // an empty one included, and sets the recorder by whether the old level was
                    // on.
                    lg->choice = old_choice;
                    set_flight_recorder(*lg, old != Level::Off, "the log level did not change");
                    failed = fmt::format("reload log filter: {}",
                                         filter ? std::string("no reload handle") : filter.error().display());
                }
            }
        }
        // Returned outside the choice lock and ahead of the settings step, so config.json never
        // receives a level that could not be applied.
        if (failed) {
            HLOG_WARN(kSystemTarget, fmt::format("log level not applied: {}", *failed));
            return std::unexpected(*failed);
        }
        // 7.-8. the settings
        std::optional<std::string> write_error;
        bool changed = false;
        {
            std::lock_guard lock(control->settings->mutex);
            auto& settings = control->settings->settings;
            HLOG_DEBUG(kSystemTarget, "log level choice saved to config.json",
                       {"from", settings.config.log_level.value_or("- (none chosen: the channel's)")}, {"to", name});
            // Compared before the assignment, or it could never differ. An unset level differs
            // from any name, so a first choice counts as a change.
            changed = settings.config.log_level != name;
            settings.config.log_level = name;
            // Without a path the choice lives in memory only, and that is not an error.
            if (settings.path) {
                if (auto written = core::config::write_config(settings.config, *settings.path); !written) {
                    write_error = written.error().display();
                }
            }
        }
        // Choosing the saved level again records no event. The settings lock is already released
        // here.
        if (changed) {
            (void)core::agent_events::record_agent_event(
                core::agent_events::PcSettingChanged{core::agent_events::PcSettingKey::LogLevel, name},
                base::unix_ms_now());
        }
        // The new level is in effect by now; a failed write is still returned to the caller, after
        // the event is recorded.
        if (write_error) {
            HLOG_WARN(kSystemTarget, fmt::format("log level not saved to config.json: {}", *write_error), {"level", name});
            return std::unexpected(*write_error);
        }
        return logging_view_json(*lg);
    });
}

}  // namespace halvern::app::home
