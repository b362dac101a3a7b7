#include "app/src/standins/desktop.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/shell_config/shell_config.hpp"
#include "app/src/standins/log_files.hpp"
#include "app/src/standins/supervise.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/thread.hpp"
#include "core/records/journal/sessions.hpp"
#include "core/records/journal/writer.hpp"
#include "core/records/run_state/start_events.hpp"

namespace halvern::app::desktop {


namespace {

constexpr std::string_view kTarget = "halvern_app_lib";

}  // namespace

bool record_link_state(SharedLink& link, bool connected, bool refused, base::Instant now, std::string_view) {
    std::lock_guard lock(link.mutex);
    if (link.up != connected) {
        link.up = connected;
        link.changed_at = now;
    }
    return refused || (!connected && now - link.changed_at >= std::chrono::seconds(3));
}

bool pair_request_at_role_question(PairPrompt& prompt, std::string_view request_id) {
    std::lock_guard lock(prompt.mutex);
    return prompt.role_step_request && *prompt.role_step_request == request_id;
}

bool mark_pair_answered(PairPrompt& prompt, std::string_view request_id, std::uint64_t outcomes_from) {
    std::lock_guard lock(prompt.mutex);
    prompt.answered = AnsweredPair{std::string(request_id), outcomes_from};
    return prompt.pending && prompt.pending->id == request_id;
}

void wake_pair_prompt(PairPrompt& prompt, std::string_view why) {
    std::optional<PairRequest> up;
    {
        std::lock_guard lock(prompt.mutex);
        prompt.wakes.emplace_back(why);
        up = prompt.pending;
    }
    (void)prompt.to_thread.try_send(up.value_or(PairRequest{}));
}

void reveal_pair_window(PairPrompt& prompt, std::string_view why) {
    {
        std::lock_guard lock(prompt.mutex);
        prompt.closed_by_hand = false;
    }
    wake_pair_prompt(prompt, why);
}

platform::shell::Context build_generated_context() { return shell_config::build_generated_context(); }

base::Result<void> app_setup(platform::shell::AppHandle& app, SetupValues values) {
    base::set_current_thread_name("main");
    if (values.run_state) {
        core::run_state::claim_run_state(values.run_state);
    } else {
        core::run_state::warn_no_run_state_to_claim();
    }
    core::agent_events::install_agent_event_queue(values.queue);
    core::run_state::record_start_events(values.run_state.get(), values.build, values.identity_created,
                                         values.autostart);
    if (values.runtime && values.agent) {
        supervise::orchestrator_task_marker().store(true);
        (void)values.runtime->spawn("halvern-orchestrator", agent_link::run_agent(values.agent));
    }
    if (values.launch.hidden) {
        if (auto* main = app.get_window("main"); main && main->hide()) {
            HLOG_DEBUG(kTarget, "main window: not shown at start (--hidden)");
        }
    }
    HLOG_DEBUG(kTarget, "set-up hook done: the window side runs");
    return {};
}

void show_main_window(platform::shell::AppHandle& app) {
    auto* main = app.get_window("main");
    if (!main) {
        HLOG_INFO(kTarget, "no main window to show");
        return;
    }
    if (auto r = main->show(); !r) HLOG_WARN(kTarget, fmt::format("main window: show failed: {}", r.error().display()));
    if (auto r = main->unminimize(); !r) {
        HLOG_WARN(kTarget, fmt::format("main window: unminimize failed: {}", r.error().display()));
    }
    if (auto r = main->set_focus(); !r) HLOG_WARN(kTarget, fmt::format("main window: focus refused: {}", r.error().display()));
    HLOG_DEBUG(kTarget, "main window shown");
}

void on_window_event(platform::shell::AppHandle& app, platform::shell::WindowEvent& event) {
    if (event.kind == platform::shell::WindowEventKind::CloseRequested && event.label == "main") {
        // The program keeps running in the background; the tray brings it back.
        event.prevent_close = true;
        if (auto* main = app.get_window("main")) (void)main->hide();
    }
}

std::string invoke_handler(platform::shell::AppHandle& app, const std::string& command, const std::string&) {
    std::string answer = command == "managed_states" ? fmt::format("{{\"count\":{}}}", app.state_count())
                                                     : fmt::format("{{\"error\":\"unknown command {}\"}}", command);
    HLOG_DEBUG(kTarget, "page command", {"command", command}, {"answer", answer}, {"states", app.state_count()});
    return answer;
}

}  // namespace halvern::app::desktop
