#include "app/src/owner/commands/owner.hpp"

#include <fmt/format.h>

#include "app/src/ground/capture_guard/capture_guard.hpp"
#include "app/src/ground/commands/log_target.hpp"
#include "app/src/owner/commands/neighbours.hpp"
#include "app/src/owner/pair_prompt/pass.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/pair_prompt/sizing.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/overload.hpp"

namespace halvern::app::commands {

namespace agent = core::agent;

namespace {

constexpr auto kRequestHold = std::chrono::seconds(3);

std::string role_text(const std::optional<agent::Role>& role) {
    if (!role) return "-";
    return *role == agent::Role::Owner ? "owner" : "guest";
}

Answer queue(CallInputs& in, agent::AgentCommand command) {
    HLV_TRY(control, in.state<agent::AgentControl>("control"));
    send_owner_command(*control, std::move(command), "window");
    return null_answer();
}

Answer request_pairing(CallInputs& in) {
    HLV_TRY(control, in.state<agent::AgentControl>("control"));
    HLV_TRY(capture, in.state<capture_guard::CaptureGuard>("capture"));
    HLV_TRY(reason, in.opt_text("reason"));
    HLOG_DEBUG(kTarget, "window: pairing panel asks for a code", {"reason", reason.value_or("-")});
    {
        std::lock_guard lock(capture->mutex);
        capture->hold_until = capture->clock->now() + kRequestHold;
    }
    capture_guard::look_pairing_shield(*capture, in.app(), true, "the pairing panel asks for a code",
                                       capture_guard::shell_post(in.app()));
    send_owner_command(*control, {agent::AgentCommand::RequestPairing{}}, "window");
    return null_answer();
}

Answer cancel_pairing(CallInputs& in) {
    HLV_TRY(control, in.state<agent::AgentControl>("control"));
    HLV_TRY(capture, in.state<capture_guard::CaptureGuard>("capture"));
    HLV_TRY(reason, in.opt_text("reason"));
    HLOG_DEBUG(kTarget, "window: pairing panel closed", {"reason", reason.value_or("-")});
    send_owner_command(*control, {agent::AgentCommand::CancelPairing{}}, "window");
    bool had_hold = false;
    {
        std::lock_guard lock(capture->mutex);
        had_hold = capture->hold_until.has_value();
        capture->hold_until.reset();
    }
    if (had_hold) HLOG_TRACE(kTarget, "pairing shield: the panel closed; the hold of its request ends");
    return null_answer();
}

Answer resume_sessions(CallInputs& in) {
    HLV_TRY(control, in.state<agent::AgentControl>("control"));
    bool paused = false;
    {
        std::lock_guard lock(control->status->mutex);
        paused = control->status->status.paused;
    }
    HLOG_INFO(kTarget, "owner pressed Resume in the window", {"paused", paused});
    send_owner_command(*control, {agent::AgentCommand::Resume{}}, "window");
    return null_answer();
}

Answer end_sessions(CallInputs& in) {
    HLV_TRY(control, in.state<agent::AgentControl>("control"));
    std::size_t live = 0;
    {
        std::lock_guard lock(control->status->mutex);
        live = control->status->status.live_sessions.size();
    }
    HLOG_INFO(kTarget, "owner pressed «Прервать сеанс» in the window", {"live", live});
    send_owner_command(*control, {agent::AgentCommand::EndSessions{}}, "window");
    return null_answer();
}

Answer retry_connection(CallInputs& in) {
    HLV_TRY(control, in.state<agent::AgentControl>("control"));
    std::optional<agent::Refusal> refusal;
    {
        std::lock_guard lock(control->status->mutex);
        refusal = control->status->status.refusal;
    }
    std::string refused = "-";
    if (refusal) {
        refused = std::visit(base::Overload{[](const agent::Refusal::Fatal& f) { return f.code; },
                                              [](const agent::Refusal::Replaced&) { return std::string("replaced"); }},
                             refusal->v);
    }
    HLOG_INFO(kTarget, "owner pressed Retry in the window", {"refused", refused});
    send_owner_command(*control, {agent::AgentCommand::Retry{}}, "window");
    return null_answer();
}

std::string_view link_text(core::pairing::KeptLink link) {
    switch (link) {
        case core::pairing::KeptLink::Live: return "live";
        case core::pairing::KeptLink::Lost: return "lost";
        case core::pairing::KeptLink::Rechecking: return "rechecking";
    }
    return "live";
}

// The owner's answer to a pairing request.
Answer respond_pair(CallInputs& in) {
    HLV_TRY(control, in.state<agent::AgentControl>("control"));
    HLV_TRY(prompt, in.state<pair_prompt::PairPrompt>("prompt"));
    HLV_TRY(request_id, in.text("requestId"));
    HLV_TRY(accept, in.flag("accept"));
    HLV_TRY(role_in, in.opt_text("role"));
    HLV_TRY(second_step_in, in.opt_flag("secondStep"));
    HLV_TRY(shown, in.opt_count("shown"));
    bool second_step = second_step_in.value_or(false);

    std::optional<agent::Role> role;
    if (role_in) {
        if (*role_in == "owner") {
            role = agent::Role::Owner;
        } else if (*role_in == "guest") {
            role = agent::Role::Guest;
        } else {
            HLOG_WARN(kTarget, "window: a role this build does not know; the approval goes as not asked (a guest)",
                      {"request_id", request_id}, {"role", *role_in});
        }
    }
    std::optional<core::pairing::KeptLink> down;
    {
        std::lock_guard lock(control->status->mutex);
        const auto& kept = control->status->status.pairing.kept;
        if (kept && kept->request_id == request_id && kept->link != core::pairing::KeptLink::Live) down = kept->link;
    }
    if (down) {
        HLOG_DEBUG(kTarget, "window: pairing prompt answered while its link is down: not taken; the prompt stays",
                   {"request_id", request_id}, {"accept", accept}, {"link", link_text(*down)});
        return null_answer();
    }
    bool role_step = pair_prompt::pair_request_is_current(*prompt, request_id);
    HLOG_DEBUG(kTarget, "window: pairing prompt answered", {"request_id", request_id}, {"accept", accept},
               {"second_step", second_step}, {"shown", shown ? fmt::format("{}", *shown) : std::string("none")},
               {"role", role_text(role)}, {"step", role_step ? "role" : "consent"});
    auto forgotten = forget_pair_outcomes(*control, request_id);
    std::uint64_t mark = forgotten.mark;
    HLOG_DEBUG(kTarget, "window: an earlier answer's outcome under this id forgotten before the press",
               {"request_id", request_id}, {"forgot", forgotten.forgot}, {"outcomes_from", mark});
    bool on_screen = pair_prompt::note_pair_answered(*prompt, request_id, mark);
    HLOG_DEBUG(kTarget, "pairing prompt answered: closing the request window", {"request_id", request_id},
               {"shown", on_screen}, {"outcomes_from", mark});
    pair_prompt::wake_pair_prompt(*prompt, "answered");
    send_owner_command(*control,
                       {agent::AgentCommand::RespondToPair{request_id, accept, role, second_step, shown}}, "window");
    return null_answer();
}

Answer show_pair_request(CallInputs& in) {
    HLV_TRY(prompt, in.state<pair_prompt::PairPrompt>("prompt"));
    const auto view = pair_prompt::prompt_view(*prompt);
    const std::optional<std::string>& id = view.request_id;
    const bool closed_by_hand = view.closed_by_hand;
    const bool shown = view.shown;
    if (!id) {
        HLOG_DEBUG(kTarget, "main view: step 3 pressed with no request up; nothing to bring forward");
        return std::string("false");
    }
    if (closed_by_hand) {
        HLOG_DEBUG(kTarget, "main view: step 3 pressed; the request window closed by hand comes back",
                   {"request_id", *id});
        pair_prompt::reveal_pair_window(*prompt, "step 3 pressed");
        return std::string("true");
    }
    if (!shown) {
        HLOG_DEBUG(kTarget, "main view: step 3 pressed before the request window's first show; it shows by itself");
        return std::string("true");
    }
    auto* app = in.app();
    if (!app || !app->get_window("pair-request")) {
        HLOG_WARN(kTarget, "main view: step 3 pressed, and there is no request window");
        return std::string("false");
    }
    auto posted = app->run_on_main_thread([app] {
        if (auto* w = app->get_window("pair-request")) (void)w->set_focus();
    });
    if (!posted) {
        HLOG_DEBUG(kTarget,
                   fmt::format("main view: step 3 pressed; the request window not activated: {}",
                               posted.error().display()),
                   {"request_id", *id});
    } else {
        HLOG_DEBUG(kTarget, "main view: step 3 pressed; the request window brought to the front and activated",
                   {"request_id", *id});
    }
    return std::string("true");
}

}  // namespace

std::string describe_command(const agent::AgentCommand& command) {
    std::string name(command.step_name());
    return std::visit(
        base::Overload{
            [&](const agent::AgentCommand::RespondToPair& r) {
                return fmt::format("{} {{request_id: {}, accept: {}, role: {}, second_step: {}, shown: {}}}", name,
                                   r.request_id, r.accept, role_text(r.role), r.second_step,
                                   r.shown ? fmt::format("{}", *r.shown) : std::string("none"));
            },
            [&](const agent::AgentCommand::Unbind& u) {
                return fmt::format("{} {{telegram_user_id: {}}}", name, u.telegram_user_id);
            },
            [&](const agent::AgentCommand::MakeOwner& m) {
                return fmt::format("{} {{telegram_user_id: {}}}", name, m.telegram_user_id);
            },
            [&](const agent::AgentCommand::SetName& s) {
                std::string quoted;
                base::json::append_string(quoted, s.name);
                return fmt::format("{} {{name: {}}}", name, quoted);
            },
            [&](const auto&) { return name; }},
        command.v);
}

void send_owner_command(agent::AgentControl& control, agent::AgentCommand command, std::string_view from) {
    std::string cmd = describe_command(command);
    HLOG_DEBUG(kTarget, "owner command", {"from", from}, {"cmd", cmd});
    if (!control.commands.try_send(std::move(command))) {
        HLOG_WARN(kTarget, "command not delivered: the agent has stopped", {"from", from}, {"cmd", cmd});
    }
}

void register_owner_commands(Dispatcher& d) {
    d.plain("request_pairing", request_pairing);
    d.plain("cancel_pairing", cancel_pairing);
    d.plain("respond_pair", respond_pair);
    d.plain("show_pair_request", show_pair_request);
    d.plain("allow_pair", [](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_TRY(prompt, in.state<pair_prompt::PairPrompt>("prompt"));
        HLV_TRY(request_id, in.text("requestId"));
        auto* app = in.app();
        pair_prompt::allow_pair(*control, *prompt,
                                [app](const std::string& id, bool shown) -> base::Result<void> {
                                    if (!app) return base::fail("no shell to emit through");
                                    return pair_prompt::emit_pair_prompt(*app, id, shown);
                                },
                                request_id);
        return null_answer();
    });
    d.plain("fit_pair_window", [](CallInputs& in) -> Answer {
        HLV_TRY(prompt, in.state<pair_prompt::PairPrompt>("prompt"));
        HLV_TRY(request_id, in.text("requestId"));
        HLV_TRY(height, in.number("height"));
        HLV_TRY(step, in.opt_text("step"));
        HLV_TRY(ratio, in.opt_number("ratio"));
        platform::shell::Window* window = nullptr;
        if (auto label = in.webview_window(); label && in.app()) window = in.app()->get_window(*label);
        pair_prompt::on_pair_height_report(window, *prompt, request_id, height, step, ratio);
        return null_answer();
    });
    d.plain("unbind", [](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_TRY(id, in.integer("telegramUserId"));
        send_owner_command(*control, {agent::AgentCommand::Unbind{id}}, "window");
        return null_answer();
    });
    d.plain("make_owner", [](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_TRY(id, in.integer("telegramUserId"));
        send_owner_command(*control, {agent::AgentCommand::MakeOwner{id}}, "window");
        return null_answer();
    });
    d.plain("cancel_owner_request",
            [](CallInputs& in) { return queue(in, {agent::AgentCommand::CancelOwnerRequest{}}); });
    d.plain("kill_switch", [](CallInputs& in) { return queue(in, {agent::AgentCommand::KillSwitch{}}); });
    d.plain("resume_sessions", resume_sessions);
    d.plain("end_sessions", end_sessions);
    d.plain("retry_connection", retry_connection);
    d.plain("set_name", [](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_TRY(name, in.text("name"));
        send_owner_command(*control, {agent::AgentCommand::SetName{std::move(name)}}, "window");
        return null_answer();
    });
}

}  // namespace halvern::app::commands
