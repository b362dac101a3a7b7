/*
 * Answers the page's repeated question for the status, and its request for the journal. A status
 * call gathers the managed state, reads one snapshot from it, derives the view from that snapshot,
 * logs what changed in the view and writes the answer from the same snapshot and view, so the
 * parts of one answer agree. Two flags shared by the whole process keep repeated calls from
 * repeating the same complaint.
 */
#include "app/src/window/home/status.hpp"

#include <fmt/format.h>

#include <atomic>

#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/ground/capture_guard/capture_guard.hpp"
#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/helper/game_helper/handle.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/tray_status/link.hpp"
#include "app/src/window/game_only/game_picker.hpp"
#include "app/src/window/home/home_view.hpp"
#include "app/src/window/home/journal_view.hpp"
#include "app/src/window/home/qr.hpp"
#include "app/src/window/home/status_lines.hpp"
#include "app/src/window/home/status_snapshot.hpp"
#include "app/src/window/home/status_writer.hpp"
#include "app/src/window/home/trusted_source.hpp"
#include "base/log/log.hpp"

namespace halvern::app::home {

namespace agent = core::agent;
using commands::Answer;
using commands::CallInputs;

namespace {

constexpr std::string_view kAppTarget = "halvern_app_lib";

// Set by the first call that has something to say and not reset here, so each message appears at
// most once per run; exchange lets just one of several simultaneous calls see false.
std::atomic<bool> unknown_lang_said{false};
std::atomic<bool> qr_failure_said{false};

// The trusted-devices view's revision, plus the generation of the agent's
// record of live sessions by device key.
std::uint64_t trusted_revision(CallInputs& in, agent::AgentControl& control) {
    // The two counters are added into one number, so a step in either moves it: revision 7 with
    // generation 3 gives 10, and a new live session at generation 4 gives 11. The shell's feed is
    // preferred; the agent's own view counts only where there is no feed.
    std::uint64_t rev = 0;
    if (in.app() && in.app()->state<TrustedViewFeed>()) {
        rev = current_trusted_view(*in.app())->rev;
    } else if (auto view = control.trusted_view.get()) {
        rev = view->version;
    }
    if (control.live) rev += agent::read_live_register(*control.live).generation;
    return rev;
}

Answer get_status(CallInputs& in) {
    HLV_TRY(control, in.state<agent::AgentControl>("control"));
    HLV_TRY(locale, in.state<desktop::LocaleState>("locale"));
    HLV_TRY(link, in.state<tray_status::SharedLink>("link"));
    HLV_TRY(prompt, in.state<pair_prompt::PairPrompt>("prompt"));
    HLV_TRY(journal, in.state<core::journal::Journal>("journal"));
    HLV_TRY(home_log, in.state<HomeLog>("homeLog"));
    HLV_TRY(cache, in.state<access_cache::AccessCache>("accessCache"));
    HLV_TRY(capture, in.state<capture_guard::CaptureGuard>("capture"));
    HLV_TRY(lang, in.opt_text("lang"));

    bool english = english_for(lang, locale->locale);
    // The flag is tested last, so a known or absent language does not use up the one message.
    if (lang && *lang != "ru" && *lang != "en" && !unknown_lang_said.exchange(true)) {
        HLOG_DEBUG(kAppTarget, "window asked for status in a language this build does not know", {"lang", *lang},
                   {"fallback", locale->locale == i18n::Locale::En ? "en" : "ru"});
    }
    // Wall time and instant come from the capture guard's clock: the instant is for deciding the
    // view, the wall time for the written answer.
    const base::Clock& clock = *capture->clock;
    const std::int64_t now_ms = static_cast<std::int64_t>(base::unix_ms_now(clock));
    const base::Instant now = clock.now();

    // What the driver set-up and the game helper say, from the shell's
    // managed state.
    std::shared_ptr<game_only::DriverCells> driver;
    // These defaults stand when there is no app: no driver cells and no helper update.
    bool helper_update = false;
    if (in.app()) {
        driver = in.app()->state<game_only::DriverCells>();
        if (auto helper = in.app()->state<game_helper::GameHelperHandle>()) helper_update = helper->update_asked.load();
    }
    // The sources take a bare pointer to the driver cells; the shared pointer above must live
    // until the snapshot is read.
    HomeSources sources{*control, *link, *prompt, *journal, *cache, driver.get(), helper_update,
                        trusted_revision(in, *control)};
    const HomeSnapshot snap = read_home_snapshot(sources, english);
    const HomeView view = home_view(snap, now);
    log_home_decisions(*home_log, *cache, snap, view);

    std::optional<std::string> qr;
    // A code that cannot be drawn does not fail the status: the answer goes out with the link and
    // no picture.
    if (view.deep_link) {
        auto drawn = qr_svg_data_url(*view.deep_link);
        if (drawn) {
            qr = std::move(*drawn);
        } else if (!qr_failure_said.exchange(true)) {
            HLOG_WARN(kAppTarget, fmt::format("pairing QR code could not be rendered: {}", drawn.error().display()));
        }
    }
    return write_home_status(snap, view, qr, now_ms);
}

}  // namespace

// Unlike the status, the journal command says nothing about an unknown language and takes its time
// straight from the default clock.
void register_home_commands(commands::Dispatcher& d) {
    d.plain("get_status", get_status);
    d.plain("get_journal", [](CallInputs& in) -> Answer {
        HLV_TRY(journal, in.state<core::journal::Journal>("journal"));
        HLV_TRY(locale, in.state<desktop::LocaleState>("locale"));
        HLV_TRY(lang, in.opt_text("lang"));
        return journal_json(*journal, english_for(lang, locale->locale), static_cast<std::int64_t>(base::unix_ms_now()));
    });
}

}  // namespace halvern::app::home
