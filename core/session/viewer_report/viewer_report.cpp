#include "core/session/viewer_report/viewer_report.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace halvern::core::viewer_report {
namespace {

constexpr std::string_view kTarget = "halvern_core::viewer_report";
constexpr std::size_t kLoggedTextBytes = 64;

using protocol::ViewerVideo;

using base::whole_ms;

std::string text_or_dash(const std::optional<std::string>& text) {
    return text ? loggable_viewer_text(*text) : std::string("-");
}

log::Field opt_field(std::string_view name, std::optional<std::uint64_t> v) {
    if (v) return {name, *v};
    return {name, "-"};
}

log::Field opt_field(std::string_view name, std::optional<std::uint8_t> v) {
    if (v) return {name, static_cast<std::uint64_t>(*v)};
    return {name, "-"};
}

log::Field opt_field(std::string_view name, std::optional<double> v) {
    if (v) return {name, *v};
    return {name, "-"};
}

log::Field opt_field(std::string_view name, std::optional<bool> v) {
    if (v) return {name, *v};
    return {name, "-"};
}

std::optional<std::uint64_t> delta(const std::optional<ViewerVideo>& prev, std::optional<std::uint64_t> ViewerVideo::*f,
                                   const ViewerVideo& now) {
    if (!prev || !((*prev).*f) || !(now.*f)) return std::nullopt;
    const std::uint64_t a = *((*prev).*f);
    const std::uint64_t b = *(now.*f);
    return b >= a ? b - a : 0;
}

// The presented-frames counter the report names, or the one it carries.
std::optional<std::uint64_t> presented(const ViewerVideo& r) {
    if (r.presented_by) {
        if (*r.presented_by == "rvfc") return r.rvfc_frames;
        if (*r.presented_by == "vpq") return r.vpq_frames;
        return std::nullopt;
    }
    return r.rvfc_frames ? r.rvfc_frames : r.vpq_frames;
}

std::optional<std::uint64_t> presented_delta(const std::optional<ViewerVideo>& prev, const ViewerVideo& now) {
    if (!prev) return std::nullopt;
    const auto a = presented(*prev);
    const auto b = presented(now);
    if (!a || !b) return std::nullopt;
    return *b >= *a ? *b - *a : 0;
}

std::optional<ViewerEngine> engine_of_text(std::string_view text) {
    if (text == "webkit") return ViewerEngine::webkit;
    if (text == "chromium") return ViewerEngine::chromium;
    if (text == "gecko") return ViewerEngine::gecko;
    return std::nullopt;
}

ViewerEngine engine_of_platform(std::string_view platform) {
    if (platform == "ios" || platform == "macos") return ViewerEngine::webkit;
    if (platform == "android" || platform == "android_x") return ViewerEngine::chromium;
    return ViewerEngine::unknown;
}

std::string_view source_name(EngineSource s) { return s == EngineSource::reported ? "reported" : "platform"; }

std::string engine_text(const ViewerReportState& state) {
    return state.engine ? std::string(transport::playout::engine_name(*state.engine)) : std::string("-");
}

void settle_engine(ViewerReportState& state, const ViewerVideo& r, std::string_view session) {
    ViewerEngine seen;
    EngineSource source;
    if (r.engine) {
        seen = engine_of_text(*r.engine).value_or(ViewerEngine::unknown);
        source = EngineSource::reported;
    } else if (r.platform) {
        seen = engine_of_platform(*r.platform);
        source = EngineSource::platform;
    } else {
        return;
    }
    const auto name = [](ViewerEngine e) { return std::string(transport::playout::engine_name(e)); };
    if (!state.engine) {
        state.engine = seen;
        state.engine_source = source;
        HLOG_INFO(kTarget,
                  fmt::format("viewer engine: {}", source == EngineSource::reported
                                                       ? "as the viewer reports it"
                                                       : "implied by its Telegram platform (a viewer that predates "
                                                         "the engine field)"),
                  {"session", session}, {"engine", name(seen)}, {"source", source_name(source)},
                  {"reported", text_or_dash(r.engine)}, {"platform", text_or_dash(r.platform)});
        return;
    }
    const bool from_platform = state.engine_source == EngineSource::platform;
    if (seen == *state.engine) {
        if (from_platform && source == EngineSource::reported) {
            state.engine_source = EngineSource::reported;
            HLOG_DEBUG(kTarget, "viewer engine confirmed by the viewer's own report", {"session", session},
                       {"engine", name(seen)});
        }
        return;
    }
    if (from_platform && source == EngineSource::reported) {
        const ViewerEngine was = *state.engine;
        state.engine = seen;
        state.engine_source = EngineSource::reported;
        HLOG_INFO(kTarget, "viewer engine corrected by the viewer's own report", {"session", session},
                  {"engine", name(seen)}, {"was", name(was)});
        return;
    }
    if (!state.engine_conflict_warned) {
        state.engine_conflict_warned = true;
        HLOG_WARN(kTarget, "viewer reported a different engine mid-session; the first one stands", {"session", session},
                  {"engine", name(*state.engine)}, {"reported", name(seen)});
    }
}

void log_report_line(const ViewerReportState& state, base::Instant now, const ViewerVideo& r,
                     std::string_view session) {
    const auto& p = state.prev_report;
    std::string res = (r.width && r.height) ? fmt::format("{}x{}", *r.width, *r.height) : std::string("-");
    log::emit(log::Level::Debug, kTarget, "viewer",
              {{"session", session},
               p ? log::Field("interval_ms", whole_ms(now - state.prev_at)) : log::Field("interval_ms", "-"),
               opt_field("d_recv", delta(p, &ViewerVideo::frames_received, r)),
               opt_field("d_dec", delta(p, &ViewerVideo::frames_decoded, r)),
               opt_field("d_pres", presented_delta(p, r)),
               opt_field("d_rvfc", delta(p, &ViewerVideo::rvfc_frames, r)),
               opt_field("d_vpq", delta(p, &ViewerVideo::vpq_frames, r)),
               opt_field("d_vpq_drop", delta(p, &ViewerVideo::vpq_dropped, r)),
               opt_field("d_drop", delta(p, &ViewerVideo::frames_dropped, r)),
               opt_field("d_kf", delta(p, &ViewerVideo::key_frames_decoded, r)),
               opt_field("d_frz", delta(p, &ViewerVideo::freeze_count, r)),
               opt_field("d_frz_ms", delta(p, &ViewerVideo::freeze_ms, r)),
               opt_field("d_pli", delta(p, &ViewerVideo::pli_count, r)),
               opt_field("d_ct_ms", delta(p, &ViewerVideo::current_ms, r)),
               opt_field("d_recov", delta(p, &ViewerVideo::recoveries, r)),
               opt_field("dec", r.frames_decoded),
               opt_field("pres", presented(r)),
               {"res", std::move(res)},
               opt_field("fps", r.fps),
               {"jbuf_target_ms", format_optional_ms(r.jbuf_target_ms)},
               {"jbuf_min_ms", format_optional_ms(r.jbuf_min_ms)},
               opt_field("paused", r.paused),
               opt_field("ready_state", r.ready_state),
               {"visibility", text_or_dash(r.visibility)},
               {"presented_by", text_or_dash(r.presented_by)},
               {"watchdog", text_or_dash(r.watchdog)},
               opt_field("kf_asked", r.kf_asked),
               opt_field("reattaches", r.reattaches),
               opt_field("replacements", r.replacements),
               opt_field("recoveries", r.recoveries),
               {"recovered_at", text_or_dash(r.recovered_at)},
               opt_field("recovered_ms", r.recovered_ms),
               opt_field("auto_reconnects", r.auto_reconnects),
               opt_field("ev_pause", r.ev_pause),
               opt_field("ev_waiting", r.ev_waiting),
               opt_field("ev_stalled", r.ev_stalled),
               {"decoder", text_or_dash(r.decoder)},
               {"engine", engine_text(state)}});
}

bool is_trouble_step(std::string_view step) {
    return step == "blocked" || step == "keyframe" || step == "reattach" || step == "stalled" || step == "replace" ||
           step == "reconnect";
}

void watchdog_lines(ViewerReportState& state, base::Instant now, const ViewerVideo& r, std::string_view session) {
    if (!r.watchdog) return;
    const auto& p = state.prev_report;
    const std::optional<std::string>* before = p ? &p->watchdog : nullptr;
    if (before && *before && **before == *r.watchdog) return;
    const std::string from = before ? text_or_dash(*before) : std::string("-");
    const auto d_dec = delta(p, &ViewerVideo::frames_decoded, r);
    const auto d_pres = presented_delta(p, r);
    // The count of held-back lines is left out: a flapping watchdog says
    // nothing more by being counted.
    if (is_trouble_step(*r.watchdog)) {
        if (log::enabled(log::Level::Warn, kTarget) && state.watchdog_warn_limit.admit(now)) {
            log::emit(log::Level::Warn, kTarget, "viewer render watchdog: the viewer's picture is not reaching its screen",
                      {{"session", session}, {"from", from}, {"to", loggable_viewer_text(*r.watchdog)},
                       opt_field("d_dec", d_dec), opt_field("d_pres", d_pres), opt_field("kf_asked", r.kf_asked),
                       opt_field("reattaches", r.reattaches), opt_field("replacements", r.replacements)});
        }
    } else if (log::enabled(log::Level::Info, kTarget) && state.watchdog_info_limit.admit(now)) {
        log::emit(log::Level::Info, kTarget, "viewer render watchdog changed step",
                  {{"session", session}, {"from", from}, {"to", loggable_viewer_text(*r.watchdog)},
                   opt_field("d_dec", d_dec), opt_field("d_pres", d_pres),
                   {"recovered_at", text_or_dash(r.recovered_at)}});
    }
}

void recovery_line(ViewerReportState& state, base::Instant now, const ViewerVideo& r, std::string_view session) {
    if (!r.recoveries) return;
    const std::uint64_t before = state.prev_report ? state.prev_report->recoveries.value_or(0) : 0;
    if (*r.recoveries <= before) return;
    if (!log::enabled(log::Level::Info, kTarget) || !state.recovery_limit.admit(now)) return;
    log::emit(log::Level::Info, kTarget,
              "viewer render watchdog: the frozen picture came back (recovered_at is the step it was at: keyframe, "
              "reattach, replace or stalled)",
              {{"session", session}, {"recovered_at", text_or_dash(r.recovered_at)},
               opt_field("recovered_ms", r.recovered_ms), opt_field("recoveries", r.recoveries),
               opt_field("kf_asked", r.kf_asked), opt_field("reattaches", r.reattaches),
               opt_field("replacements", r.replacements)});
}

std::string bool_text(std::optional<bool> b) {
    if (!b) return "-";
    return *b ? "true" : "false";
}

void page_lines(const ViewerReportState& state, const ViewerVideo& r, std::string_view session) {
    if (!state.prev_report) return;
    const ViewerVideo& p = *state.prev_report;
    if (p.visibility != r.visibility) {
        HLOG_DEBUG(kTarget, "viewer page visibility changed", {"session", session}, {"from", text_or_dash(p.visibility)},
                   {"to", text_or_dash(r.visibility)});
    }
    if (p.paused != r.paused) {
        HLOG_DEBUG(kTarget, "viewer video element paused state changed", {"session", session},
                   {"from", bool_text(p.paused)}, {"to", bool_text(r.paused)}, {"visibility", text_or_dash(r.visibility)});
    }
}

void publish_figures(ViewerFigures& figures, const ViewerVideo& r) {
    constexpr auto relaxed = std::memory_order_relaxed;
    figures.frames_decoded.store(r.frames_decoded.value_or(kAbsent), relaxed);
    figures.presented.store(presented(r).value_or(kAbsent), relaxed);
    figures.frames_dropped.store(r.frames_dropped.value_or(kAbsent), relaxed);
    figures.key_frames_decoded.store(r.key_frames_decoded.value_or(kAbsent), relaxed);
    figures.freeze_count.store(r.freeze_count.value_or(kAbsent), relaxed);
    figures.watchdog_step.store(watchdog_step_code(r.watchdog), relaxed);
    std::uint32_t jbuf = 0;
    if (r.jbuf_target_ms && std::isfinite(*r.jbuf_target_ms) && *r.jbuf_target_ms > 0.0) {
        jbuf = static_cast<std::uint32_t>(std::min(std::llround(*r.jbuf_target_ms * 10.0), 600'000LL));
    }
    figures.jbuf_tenths_ms.store(jbuf, relaxed);
    figures.reports.fetch_add(1, relaxed);
}

}  // namespace

void publish_viewer_delivery(ViewerDelivery& cells, const protocol::ViewerVideo& report, std::uint64_t arrival_us) {
    if (!report.frames_received) {
        HLOG_TRACE(kTarget, "viewer report without framesReceived: no delivery evidence for drain mode in it");
        return;
    }
    constexpr auto relaxed = std::memory_order_relaxed;
    cells.received.store(*report.frames_received, relaxed);
    const std::uint64_t ms = report.current_ms.value_or(0);
    cells.viewer_ms_plus_one.store(report.current_ms ? (ms == UINT64_MAX ? ms : ms + 1) : 0, relaxed);
    cells.arrival_us.store(arrival_us, relaxed);
    cells.seq.fetch_add(1, std::memory_order_release);
}

std::string loggable_viewer_text(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t len = std::max<std::size_t>(base::utf8_sequence_length(text, end), 1);
        if (end + len > kLoggedTextBytes) break;
        end += len;
    }
    return base::escape_controls(text.substr(0, end));
}

std::string format_optional_ms(std::optional<double> ms) {
    if (!ms) return "-";
    if (!std::isfinite(*ms) || *ms < 0 || *ms > 600000) return "?";
    return fmt::format("{:.1f}", *ms);
}

std::uint8_t watchdog_step_code(std::optional<std::string_view> step) {
    if (!step) return 0;
    static constexpr std::string_view steps[] = {"ok",      "hidden",  "blocked", "keyframe",
                                                 "reattach", "stalled", "replace", "reconnect"};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        if (*step == steps[i]) return static_cast<std::uint8_t>(i + 1);
    }
    return 255;
}

ViewerReport viewer_report_in(ViewerReportState& state, base::Instant now, protocol::ViewerVideo report,
                              std::string_view session, ViewerFigures& figures) {
    publish_figures(figures, report);
    if (state.reports != UINT64_MAX) ++state.reports;
    settle_engine(state, report, session);

    if (!state.prev_report) {
        HLOG_INFO(kTarget, "viewer video reports arriving", {"session", session},
                  {"platform", text_or_dash(report.platform)}, {"engine", engine_text(state)},
                  {"engine_source", state.engine ? std::string(source_name(state.engine_source)) : std::string("-")},
                  {"decoder", text_or_dash(report.decoder)}, {"presented_by", text_or_dash(report.presented_by)},
                  {"rvfc", report.rvfc_frames.has_value()}, {"vpq", report.vpq_frames.has_value()},
                  opt_field("auto_reconnects", report.auto_reconnects));
        if (report.auto_reconnects && *report.auto_reconnects > 0) {
            HLOG_INFO(kTarget,
                      "this session was started by the viewer itself, after a frozen picture that a keyframe, a "
                      "re-attach and a new video element did not bring back (auto_reconnects in a row)",
                      {"session", session}, {"auto_reconnects", *report.auto_reconnects});
        }
    }
    if (log::enabled(log::Level::Debug, kTarget)) log_report_line(state, now, report, session);
    watchdog_lines(state, now, report, session);
    recovery_line(state, now, report, session);
    page_lines(state, report, session);

    ViewerReport out{state.engine, report.jbuf_target_ms, report.freeze_count, report.freeze_ms};
    state.prev_report = std::move(report);
    state.prev_at = now;
    return out;
}

bool honour_viewer_keyframe_request(ViewerReportState& state, base::Instant now,
                                    const std::optional<std::string>& reason, std::string_view session) {
    if (state.last_kf_honoured_at) {
        const base::Duration since = now - *state.last_kf_honoured_at;
        if (since < std::chrono::seconds(1)) {
            if (state.kf_refused_since != UINT64_MAX) ++state.kf_refused_since;
            HLOG_DEBUG(kTarget, "viewer keyframe request refused: too soon after the last one honoured",
                       {"session", session}, {"reason", text_or_dash(reason)}, {"since_last_ms", whole_ms(since)},
                       {"min_spacing_ms", 1000});
            return false;
        }
    }
    HLOG_DEBUG(kTarget, "viewer asked for a keyframe over the data channel; forcing one", {"session", session},
               {"reason", text_or_dash(reason)},
               state.last_kf_honoured_at ? log::Field("since_last_ms", whole_ms(now - *state.last_kf_honoured_at))
                                         : log::Field("since_last_ms", "-"),
               {"refused_since", state.kf_refused_since});
    state.last_kf_honoured_at = now;
    if (state.kf_honoured != UINT64_MAX) ++state.kf_honoured;
    state.kf_refused_since = 0;
    return true;
}

void log_viewer_report_totals(const ViewerReportState& state, std::string_view session) {
    const auto& p = state.prev_report;
    HLOG_DEBUG(kTarget, "viewer reports: session totals", {"session", session}, {"reports", state.reports},
               {"keyframe_requests_honoured", state.kf_honoured},
               {"last_watchdog", p ? text_or_dash(p->watchdog) : std::string("-")},
               p ? opt_field("recoveries", p->recoveries) : log::Field("recoveries", "-"),
               {"last_recovered_at", p ? text_or_dash(p->recovered_at) : std::string("-")},
               p ? opt_field("replacements", p->replacements) : log::Field("replacements", "-"),
               {"engine", engine_text(state)});
}

}  // namespace halvern::core::viewer_report
