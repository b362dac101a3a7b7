#include "app/src/desktop/managed_state.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/shell_config/shell_config.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/thread.hpp"
#include "core/state/records/journal/sessions.hpp"
#include "core/state/records/journal/writer.hpp"
#include "core/state/records/run_state/start_events.hpp"

namespace halvern::app::desktop {

LinkView record_link_state(SharedLink& link, bool connected, bool refused, base::Instant now, std::string_view who) {
    std::lock_guard lock(link.mutex);
    if (link.up != connected) {
        link.up = connected;
        link.changed_at = now;
        HLOG_DEBUG("halvern_app_lib::tray_status", connected ? "server link up" : "server link down", {"who", who});
    }
    LinkView view;
    view.up = connected;
    view.refused = refused;
    if (!connected) view.down_for = now - link.changed_at;
    view.offline = refused || (!connected && *view.down_for >= std::chrono::seconds(3));
    return view;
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

}  // namespace halvern::app::desktop
