#include "app/src/owner/pair_prompt/prompt.hpp"

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/log/log.hpp"

namespace halvern::app::pair_prompt {

std::string_view step_name(PromptStep step) { return step == PromptStep::role ? "role" : "consent"; }

void wake_pair_prompt(PairPrompt& prompt, std::string_view why) {
    if (!prompt.wake.try_send(why)) HLOG_TRACE(kPromptTarget, "pairing prompt: thread gone; wake-up dropped", {"why", why});
}

AgentPairing read_agent_pairing(core::agent::SharedStatus& status) {
    AgentPairing out;
    std::lock_guard lock(status.mutex);
    const auto& pairing = status.status.pairing;
    if (!pairing.prompt) return out;
    const auto& p = *pairing.prompt;
    out.pending_id = p.request_id;
    out.label = core::agent_text::format_person_label(p.telegram_user_id.value_or(0), p.first_name, p.username);
    const bool read = p.line.request_id == p.request_id;
    if (read) {
        out.reading_generation = p.line.sequence;
        out.asks_role = p.line.reading.ask_role;
    } else {
        out.asks_role = pairing.kept && pairing.kept->request_id == p.request_id && pairing.kept->has_owner == false;
    }
    const auto& records = pairing.outcomes.records();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->request_id != p.request_id) continue;
        auto kind = it->outcome.kind();
        out.newest_outcome = AgentPairing::Outcome{
            it->generation, kind == core::pairing::AnswerKind::SecondStepRequired ||
                                kind == core::pairing::AnswerKind::RoleRefused};
        break;
    }
    return out;
}

void allow_pair(core::agent::AgentControl& control, PairPrompt& prompt, const EmitPrompt& emit,
                std::string_view request_id) {
    // 1. the agent's record, alone
    AgentPairing agent = read_agent_pairing(*control.status);
    // Only the request the agent waits on.
    if (agent.pending_id != request_id) {
        HLOG_DEBUG(kPromptTarget,
                   "pairing prompt: «Разрешить» for a request no longer pending (withdrawn or expired); nothing to do",
                   {"request_id", request_id});
        return;
    }
    // A PC with an owner asks no role.
    if (!agent.asks_role) {
        HLOG_DEBUG(kPromptTarget,
                   "pairing prompt: «Кто это?» not asked — the PC has an owner, or the server knows no roles; the "
                   "window answers «Разрешить» as it is",
                   {"request_id", request_id});
        return;
    }
    // 4. the prompt's lock, alone
    bool changed = true;
    bool shown = false;
    {
        std::lock_guard lock(prompt.mutex);
        RoleStep step{std::string(request_id), agent.reading_generation.has_value(), agent.reading_generation.value_or(0)};
        if (prompt.role_step && prompt.role_step->request_id == step.request_id && prompt.role_step->tied == step.tied &&
            (!step.tied || prompt.role_step->generation == step.generation)) {
            changed = false;
        }
        prompt.role_step = std::move(step);
        shown = prompt.current && prompt.current->request_id == request_id;
    }
    HLOG_DEBUG(kPromptTarget, "pairing prompt: «Разрешить» pressed on a PC with no owner; «Кто это?» next",
               {"request_id", request_id}, {"shown", shown}, {"changed", changed});
    wake_pair_prompt(prompt, "allowed");
    if (auto told = emit ? emit(std::string(request_id), true) : base::Result<void>(); !told) {
        HLOG_DEBUG(kPromptTarget,
                   fmt::format("pairing prompt: windows not told of «Кто это?» at once: {}", told.error().display()),
                   {"request_id", request_id});
    }
}

void reveal_pair_window(PairPrompt& prompt, std::string_view why) {
    std::optional<std::string> revealed;
    {
        std::lock_guard lock(prompt.mutex);
        if (prompt.closed_by_hand && prompt.current) {
            prompt.shown = false;
            prompt.closed_by_hand = false;
            revealed = prompt.current->request_id;
        }
    }
    if (!revealed) {
        HLOG_TRACE(kPromptTarget, "main window shown; no request window to bring back", {"why", why});
        return;
    }
    HLOG_DEBUG(kPromptTarget, "request window closed by hand earlier: shown again", {"request_id", *revealed},
               {"why", why});
    wake_pair_prompt(prompt, "revealed");
}

void on_pair_window_closed(PairPrompt& prompt) {
    std::optional<std::string> waiting;
    {
        std::lock_guard lock(prompt.mutex);
        if (prompt.current) {
            prompt.closed_by_hand = true;
            waiting = prompt.current->request_id;
        }
    }
    if (waiting) {
        HLOG_DEBUG(kPromptTarget,
                   "request window closed by hand while the request waits: hidden until the main window is opened (the "
                   "tray, a second launch) or the request goes",
                   {"request_id", *waiting});
    } else {
        HLOG_DEBUG(kPromptTarget, "request window closed by hand with no request up");
    }
}

bool note_pair_answered(PairPrompt& prompt, std::string_view request_id, std::uint64_t outcomes_from) {
    std::lock_guard lock(prompt.mutex);
    prompt.answered = Answered{std::string(request_id), outcomes_from};
    return prompt.current && prompt.current->request_id == request_id;
}

bool pair_request_is_current(PairPrompt& prompt, std::string_view request_id) {
    std::lock_guard lock(prompt.mutex);
    return prompt.role_step && prompt.role_step->request_id == request_id;
}

PromptView prompt_view(PairPrompt& prompt) {
    std::lock_guard lock(prompt.mutex);
    PromptView v;
    if (prompt.current) v.request_id = prompt.current->request_id;
    v.shown = prompt.shown;
    v.closed_by_hand = prompt.closed_by_hand;
    return v;
}

std::string pair_prompt_payload(std::string_view request_id, bool shown) {
    base::json::Writer w;
    w.begin_object();
    w.member("request_id", request_id);
    w.member("shown", shown);
    w.end_object();
    return w.take();
}

}  // namespace halvern::app::pair_prompt
