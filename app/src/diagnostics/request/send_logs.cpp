/*
 * Answers the page's request for a report: a registered handler checks the window, the arguments
 * and a one-at-a-time flag, then awaits a coroutine that collects, packs and uploads. Collecting
 * has a fixed order: shared state is copied under short locks, the upload address is settled, the
 * monitors are read on the main thread and the texts are gathered on the blocking pool. Packing
 * comes last and gives either a finished result or an upload outcome, which is mapped to the same
 * result type. Refusals by the handler are plain error texts, while failures found during
 * gathering reach the page as an outcome with a failure word.
 */
#include "app/src/diagnostics/request/send_logs.hpp"

#include <fmt/format.h>

#include "app/src/diagnostics/addresses.hpp"
#include "app/src/diagnostics/gather.hpp"
#include "app/src/diagnostics/owner_request.hpp"
#include "app/src/diagnostics/package/config_entry.hpp"
#include "app/src/diagnostics/report_fields.hpp"
#include "app/src/diagnostics/session_tracker.hpp"
#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/ground/user_agent/user_agent.hpp"
#include "app/src/ground/window_state/window_state.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "protocol/checks.hpp"

namespace halvern::app::diagnostics {

namespace {

using commands::Answer;
using commands::CallInputs;

using base::whole_ms;

// For log fields: an absent value reads "none", so it cannot be taken for a real 0.
std::string optional_number(const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : std::string("none");
}

// A Sent without a receipt is still "sent", just with no report id. The retry wait is passed on
// only for TooOften.
SendLogsResult mapped(const upload::UploadOutcome& outcome) {
    return std::visit(base::Overload{
                          [](const upload::outcome::Sent& s) {
                              return SendLogsResult{"sent",
                                                    s.receipt ? std::optional(s.receipt->report_id) : std::nullopt,
                                                    std::nullopt, std::nullopt};
                          },
                          [](const upload::outcome::TooOften& t) {
                              return SendLogsResult{"too_often", std::nullopt, t.retry_after_s, std::nullopt};
                          },
                          [](const upload::outcome::Failed& f) {
                              return failed_with(upload::failure_word(f.failure));
                          },
                      },
                      outcome);
}

// True only when the outcome is Failed and the failure inside it is TooLarge. gather_report asks
// this before mapped(), which flattens the failure to a word.
bool too_large(const upload::UploadOutcome& outcome) {
    const auto* failed = std::get_if<upload::outcome::Failed>(&outcome);
    return failed && std::holds_alternative<upload::failure::TooLarge>(failed->failure);
}

// The primary monitor and the list, read on the main thread.
struct MonitorsRead {
    // Both start as successes holding nothing, and each path of read_monitors overwrites both.
    base::Result<std::optional<platform::shell::MonitorInfo>> primary = std::optional<platform::shell::MonitorInfo>();
    base::Result<std::vector<platform::shell::MonitorInfo>> list = std::vector<platform::shell::MonitorInfo>();
};

// Posts a task to the main thread and suspends until it answers through a oneshot channel. app is
// held by reference and must outlive the wait, while window is the coroutine's own copy. A missing
// window, a refused post or a lost answer comes back as an error in both fields.
base::rt::Awaitable<MonitorsRead> read_monitors(platform::shell::AppHandle& app, std::string window) {
    auto [tx, rx] = base::rt::oneshot<MonitorsRead>();
    // Held by a shared pointer, the move-only sender leaves the lambda below copyable.
    auto reply = std::make_shared<base::rt::OneshotSender<MonitorsRead>>(std::move(tx));
    auto posted = app.run_on_main_thread([&app, window, reply] {
        MonitorsRead read;
        if (auto* w = app.get_window(window)) {
            read.primary = w->primary_monitor();
            read.list = w->available_monitors();
        } else {
            read.primary = base::fail("the window is gone");
            read.list = base::fail("the window is gone");
        }
        (void)reply->send(std::move(read));
    });
    // After a refused post nobody will send, so rx is not awaited; the post's own error goes into
    // both fields.
    if (!posted) {
        MonitorsRead read;
        read.primary = std::unexpected(posted.error());
        read.list = std::unexpected(posted.error());
        co_return read;
    }
    auto got = co_await rx.recv();
    if (!got) {
        MonitorsRead read;
        read.primary = base::fail("the main thread did not answer");
        read.list = base::fail("the main thread did not answer");
        co_return read;
    }
    co_return std::move(*got);
}

// The two readings fail differently. Without the list, the error text is returned in place of the
// displays; without the primary, the list is still returned, with no entry marked as primary.
std::variant<std::vector<system::DisplayInfo>, std::string> displays_of(MonitorsRead read) {
    std::optional<platform::shell::MonitorInfo> primary;
    if (!read.primary) {
        HLOG_DEBUG(kReportTarget, fmt::format("diagnostics: primary monitor not read: {}", read.primary.error().display()));
    } else {
        primary = *read.primary;
    }
    if (!read.list) return "available_monitors: " + read.list.error().display();
    std::vector<system::DisplayInfo> out;
    for (const auto& m : *read.list) {
        system::DisplayInfo d;
        d.name = m.name;
        d.scale = m.scale;
        // Clamped before the unsigned cast: a width of -1 would turn into 4294967295, here it
        // becomes 0.
        d.width = static_cast<std::uint32_t>(std::max<std::int64_t>(m.bounds.width, 0));
        d.height = static_cast<std::uint32_t>(std::max<std::int64_t>(m.bounds.height, 0));
        // The origin keeps its sign, since a monitor left of or above the primary one has negative
        // coordinates.
        d.x = static_cast<std::int32_t>(m.bounds.x);
        d.y = static_cast<std::int32_t>(m.bounds.y);
        // Name and origin must both match, so monitors that share a name are told apart by
        // position: with the primary at 0,0, a twin at 1920,0 is not marked.
        d.primary = primary && primary->name == m.name && primary->bounds.x == m.bounds.x &&
                    primary->bounds.y == m.bounds.y;
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

// app and services are references used after suspensions, so both must live until the task ends;
// diagnostics is kept alive by its shared pointer. The exits before packing each log a warning and
// return "packing", "address" or "network" as the failure.
base::rt::Awaitable<SendLogsResult> gather_report(std::optional<std::string> comment,
                                                  std::optional<std::string> session,
                                                  platform::shell::AppHandle& app, std::string window,
                                                  std::shared_ptr<Diagnostics> diagnostics,
                                                  const SendLogsServices& services) {
    auto control = app.state<core::agent::AgentControl>();
    auto build = app.state<core::build_info::BuildInfo>();
    auto locale = app.state<desktop::LocaleState>();
    auto logging = app.state<logging::Logging>();
    // AccessCache is fetched after this check and may be absent: it only supplies the last known
    // list size for the cap.
    if (!control || !build || !locale || !logging) {
        HLOG_WARN(kReportTarget, "diagnostics: a managed state of the report is missing; not sent");
        co_return failed_with("packing");
    }
    auto access = app.state<access_cache::AccessCache>();
    // The settings, the sessions and the logging state, copied.
    package::ConfigForReport config = package::config_for_report(*control->settings);
    std::vector<std::string> live = tracked_session_ids(*control->status);
    bool heard = false;
    std::uint64_t bound_now = 0;
    {
        // One lock for both values, so the count belongs to the same status as the flag. The block
        // ends before the first co_await, since a mutex must not stay locked over a suspension
        // that may resume on another thread.
        std::lock_guard lock(control->status->mutex);
        heard = control->status->status.list_known;
        bound_now = control->status->status.bound.size();
    }
    std::optional<std::uint64_t> last_list;
    // Empty when there is no cache, nothing is cached or the device is marked new. That differs
    // from a cached list of length 0, which is passed on as 0.
    if (access && access->cached && !access->new_device) last_list = access->cached->size();
    const CapChoice cap = choose_cap(heard, bound_now, last_list);
    HLOG_DEBUG(kReportTarget, "diagnostics: the report's cap, from whether this PC is bound to anyone",
               {"heard", heard}, {"bound_now", bound_now}, {"last_list", optional_number(last_list)},
               {"cap", cap.cap}, {"why", cap.why});
    std::vector<std::string> session_ids;
    {
        std::lock_guard lock(diagnostics->sessions->mutex);
        session_ids = session_ids_for_report(session, live, diagnostics->sessions->ids);
    }
    // The upload address, before anything is packed.
    auto address = report_upload_url(config.server_url);
    // Ends the report before the monitors are read or anything is gathered.
    if (!address) {
        HLOG_WARN(kReportTarget, fmt::format("diagnostics: no address to send the report to: {}", address.error()));
        co_return failed_with("address");
    }
    // What the package holds.
    ReportInputs inputs;
    inputs.build = copy_report_inputs(*build);
    auto router = logging->router;
    const base::Clock& clock = services.timers->clock();
    RecorderCopy recorder;
    // Without a recorder the default RecorderCopy is used and the report is still made.
    if (logging->recorder) recorder = take_recorder_lines(*logging->recorder, clock.now());
    const LoggingView view = logging_snapshot(*logging);
    const std::string language = locale->locale == i18n::Locale::Ru ? "ru" : "en";
    // The first suspension. The config, the session ids and the cap were settled before it, so
    // changes made during the wait do not reach this report.
    MonitorsRead monitors = co_await read_monitors(app, window);
    auto displays = displays_of(std::move(monitors));
    // Whole seconds, rounded down: 5999 ms gives 5.
    const std::uint64_t uptime_s = whole_ms(clock.now() - diagnostics->started) / 1000;
    inputs.now_ms = base::unix_ms_now(clock);
    // Kept as text for the job and the ways, because the Url itself is moved into inputs further
    // down.
    const std::string endpoint = address->href();
    HLOG_DEBUG(kReportTarget, "diagnostics: gathered what the app knows", {"live_sessions", live.size()},
               {"session_ids", session_ids.size()}, {"recorder_lines", recorder.lines},
               {"recorder_bytes", recorder.bytes}, {"recorder_span_s", recorder.span_s.value_or(0)},
               {"recording", recorder.recording}, {"endpoint", endpoint});
    // report.json's fields.
    inputs.report_fields = report_fields(view, recorder, session_ids, uptime_s,
                                         diagnostics->entry ? entry_for_report(*diagnostics->entry)
                                                            : base::json::Value(nullptr));
    // 15. the gathering step, on the blocking pool
    ReportTextsJob job;
    // displays carries either the list or the error text, so a failed monitor reading does not
    // stop the report.
    job.system = system::SystemInputs{std::move(displays), language, uptime_s};
    // A second copy, because job is moved into the pool's closure while inputs keeps its own for
    // packing.
    job.build = copy_report_inputs(*build);
    job.endpoint = endpoint;
    job.router = router;
    job.sources.webview2 = services.webview2;
    // Named, not a temporary of the awaited call: GCC 12 may destroy such a
    // temporary twice across the suspension.
    auto gathering = [job = std::move(job)]() mutable { return gather_report_texts(std::move(job)); };
    // The coroutine is suspended while a pool thread works. A failure of the task itself arrives
    // as an error in texts and ends the report as "packing".
    auto texts = co_await base::rt::spawn_blocking(*services.pool, "gather the report's texts", std::move(gathering));
    if (!texts) {
        HLOG_WARN(kReportTarget, fmt::format("diagnostics: the gathering task failed: {}", texts.error().display()));
        co_return failed_with("packing");
    }
    // The HTTP client and the ways to the server.
    auto client = report_http_client(start_failure::user_agent(*build), *services.pool, *services.timers,
                                     services.extra_ca_file);
    if (!client) {
        HLOG_WARN(kReportTarget, fmt::format("diagnostics: {}; not sent", client.error()));
        co_return failed_with("network");
    }
    std::vector<base::url::Url> ways;
    // With a server entry the ways are worked out from it and the endpoint; without one the
    // configured address is the only way. That copy has to be taken before address is moved below.
    if (diagnostics->entry) {
        ways = report_endpoints(*diagnostics->entry, endpoint);
    } else {
        ways.push_back(*address);
    }
    // Who signs and where it goes.
    inputs.device_id = config.device_id;
    inputs.address = std::move(*address);
    inputs.entries = std::move(texts->entries);
    // recorder.text and session_ids may be moved only now, after report_fields and the log line
    // above have read them.
    inputs.recorder_text = std::move(recorder.text);
    inputs.session_ids = std::move(session_ids);
    inputs.config_path = std::move(config.config_path);
    inputs.config = std::move(config.config);
    inputs.session = std::move(session);
    inputs.comment = std::move(comment);
    inputs.os = std::move(texts->os);
    // 19. and the 413 at the full cap
    const PackContext context{services.pool, services.logs_dir, services.stall_body, services.stall_answer};
    // The result holds either a finished SendLogsResult, returned as it is, or the outcome of an
    // upload, judged below. inputs and ways are not moved from, as a second packing may need them.
    PackResult first = co_await pack_report(inputs, *client, ways, *diagnostics->identity, cap.why, cap.cap, context);
    if (auto* done = std::get_if<SendLogsResult>(&first)) co_return *done;
    const auto& outcome = std::get<upload::UploadOutcome>(first);
    // Only a 413 at a cap above SMALL_CAP goes on to a second packing. At the small cap there is
    // nothing smaller to try, so the 413 is mapped directly.
    if (!too_large(outcome) || cap.cap <= SMALL_CAP) co_return mapped(outcome);
    HLOG_WARN(kReportTarget,
              "diagnostics: the server refused the report's size (413) at the full cap: it holds this PC to the "
              "small cap of a PC bound to nobody (its list of people differs from this PC's); packing once more at "
              "the small cap, the oldest log parts left out",
              {"cap", cap.cap}, {"why", cap.why}, {"repack_cap", SMALL_CAP});
    // There is no loop: another 413 here goes through mapped() and ends as "too_large". The new
    // reason replaces cap.why, so the report itself tells that it was packed again.
    PackResult second =
        co_await pack_report(inputs, *client, ways, *diagnostics->identity, kCapTooLargeAtFullCap, SMALL_CAP, context);
    if (auto* done = std::get_if<SendLogsResult>(&second)) co_return *done;
    SendLogsResult answer = mapped(std::get<upload::UploadOutcome>(second));
    HLOG_INFO(kReportTarget, "diagnostics: the report packed at the small cap after the 413 has its answer",
              {"outcome", answer.outcome}, {"failure", answer.failure.value_or("-")});
    co_return answer;
}

// The services sit behind a shared pointer, so copies of the handler use one set, which
// gather_report reads by reference.
void register_send_logs(commands::Dispatcher& dispatcher, SendLogsServices services) {
    auto shared = std::make_shared<const SendLogsServices>(std::move(services));
    dispatcher.async("send_logs", [shared](CallInputs in) -> base::rt::Awaitable<Answer> {
        // Only the main window may ask.
        auto window = in.webview_window();
        if (!window) co_return std::unexpected(window.error());
        // Arguments are read before the window's name is compared, so a malformed one gets its own
        // error whichever window sent it.
        auto comment_arg = in.opt_text("comment");
        if (!comment_arg) co_return std::unexpected(comment_arg.error());
        auto session_arg = in.opt_text("sessionId");
        if (!session_arg) co_return std::unexpected(session_arg.error());
        if (*window != "main") {
            HLOG_WARN(kReportTarget, "diagnostics: send_logs from a window other than the main one; refused",
                      {"window", *window});
            co_return std::unexpected(std::string(kNotMainWindow));
        }
        // The reports' state.
        auto diagnostics = in.state<Diagnostics>("diagnostics");
        if (!diagnostics) co_return std::unexpected(diagnostics.error());
        bool expected = false;
        // Test and set in one atomic step: of two presses at once, one swaps false for true and
        // the other finds true and is refused. It follows the window and argument checks, so those
        // refusals never touch the flag.
        if (!(*diagnostics)->sending.compare_exchange_strong(expected, true)) {
            HLOG_INFO(kReportTarget, "diagnostics: «Отправить» pressed while a report is on its way; ignored");
            co_return std::unexpected(std::string(kAlreadySending));
        }
        // 10. cleared on every way out, a throw or a dropped task included
        struct ClearSending {
            std::shared_ptr<Diagnostics> d;
            // The guard exists only after the swap succeeded. Made earlier, it would let a refused
            // second press clear the flag of the report still running.
            ~ClearSending() { d->sending.store(false); }
        } clear{*diagnostics};
        // One report at a time.
        const base::Clock& clock = shared->timers->clock();
        const base::Instant started = clock.now();
        // An absent comment and an empty one take the same path from here.
        std::optional<std::string> comment = clean_comment(comment_arg->value_or(""));
        std::optional<std::string> session = std::move(*session_arg);
        // A malformed id does not fail the report, it is only dropped. The log gets at most 64
        // characters of it, since the page can pass a text of any length.
        if (session && !protocol::is_device_id(*session)) {
            HLOG_DEBUG(kReportTarget,
                       "diagnostics: the session asked for is not a UUID; the report has no session first",
                       {"id", first_chars(base::utf8_lossy(*session), 64)});
            session.reset();
        }
        std::string pressed = "diagnostics: owner pressed «Отправить» (send logs)";
        if (session) pressed += ", from a journal entry: that session's log first";
        // Only the comment's length is logged, not its text. This has to come before
        // gather_report, which takes comment and session by move.
        HLOG_INFO(kReportTarget, pressed, {"comment_chars", comment ? char_count(*comment) : 0},
                  {"session", session.value_or("-")});
        // Gathered, packed and sent.
        auto gathering = gather_report(std::move(comment), std::move(session), *in.app(), *window, *diagnostics,
                                       *shared);
        // The sending flag stays set during this wait and is cleared when the coroutine's locals
        // are destroyed, after the answer has been built.
        SendLogsResult result = co_await std::move(gathering);
        // elapsed_ms runs from just after the flag was taken, so it includes a second packing.
        HLOG_INFO(kReportTarget, "diagnostics: «Отправить логи» finished", {"outcome", result.outcome},
                  {"failure", result.failure.value_or("-")}, {"report_id", result.report_id.value_or("-")},
                  {"retry_after_s", optional_number(result.retry_after_s)},
                  {"elapsed_ms", whole_ms(clock.now() - started)});
        // The page's answer.
        co_return send_logs_result_json(result);
    });
}

}  // namespace halvern::app::diagnostics
