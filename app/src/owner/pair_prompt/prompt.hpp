#pragma once
// The pairing prompt's shared state (managed state "prompt"): the request
// the request window is for and what the window has shown of it, the
// page's height reports, the role step «Кто это?» and the owner's answer.
// Its wake channel (static reason texts) lies outside the lock; everything
// else is behind `mutex`. Nobody holds this lock and the agent's status
// lock together, and no window call, emission or toast is made under
// either.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/channel.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/agent_text/person.hpp"

namespace halvern::app::pair_prompt {

inline constexpr std::string_view kPromptTarget = "halvern_app_lib::pair_prompt";

enum class PromptStep : std::uint8_t { consent, role };
[[nodiscard]] std::string_view step_name(PromptStep step);

struct CurrentRequest {
    std::string request_id;
    base::Instant since;  // when the thread first saw it
};
struct HeightReport {
    std::string request_id;
    PromptStep step = PromptStep::consent;
    std::uint32_t height = 0;  // CSS px, 96 to 432
};
struct Placed {
    std::uint32_t height = 0;
    std::optional<std::uint32_t> text_scale_pct;
    friend bool operator==(const Placed&, const Placed&) = default;
};
struct RoleStep {
    std::string request_id;
    bool tied = false;            // a window reading of the request existed at the press
    std::uint64_t generation = 0;  // that reading's, when tied
};
struct Answered {
    std::string request_id;
    std::uint64_t answered_from = 0;  // the agent's outcome mark at the press
};

using WakeSender = base::rt::Sender<std::string_view>;
using WakeReceiver = base::rt::Receiver<std::string_view>;

struct PairPrompt {
    explicit PairPrompt(WakeSender to_thread) : wake(std::move(to_thread)) {}
    WakeSender wake;

    std::mutex mutex;  // guards all below
    std::optional<double> page_text_scale;
    std::optional<CurrentRequest> current;
    std::optional<HeightReport> height_report;
    std::optional<base::Instant> step_changed_at;
    std::optional<Placed> placed;
    bool shown = false;
    bool closed_by_hand = false;
    bool at_role = false;
    std::optional<RoleStep> role_step;
    std::optional<Answered> answered;
};

// Wakes the prompt thread; a trace line when it has ended. `why` a literal:
// "allowed", "answered", "revealed", "fit".
void wake_pair_prompt(PairPrompt& prompt, std::string_view why);

// What the agent's status holds of its pending pairing request, copied in
// one short hold of its lock.
struct AgentPairing {
    std::optional<std::string> pending_id;
    std::optional<core::agent_text::PersonName> label;
    bool asks_role = false;
    // The request window's reading of the pending request: its generation.
    std::optional<std::uint64_t> reading_generation;
    struct Outcome {
        std::uint64_t sequence = 0;
        bool not_taken = false;  // second_step_required or role_refused
    };
    std::optional<Outcome> newest_outcome;  // the newest for the pending id
};
[[nodiscard]] AgentPairing read_agent_pairing(core::agent::SharedStatus& status);

// «Разрешить» on a PC with no owner: the request moves to «Кто это?». The
// event "pair-prompt" is emitted through `emit`.
using EmitPrompt = std::function<base::Result<void>(const std::string& request_id, bool shown)>;
void allow_pair(core::agent::AgentControl& control, PairPrompt& prompt, const EmitPrompt& emit,
                std::string_view request_id);

// A request window closed by hand comes back (the main window shown or
// focused, the main view's step 3).
void reveal_pair_window(PairPrompt& prompt, std::string_view why);
// After the shell refused the close of the request window and hid it.
void on_pair_window_closed(PairPrompt& prompt);

// The owner answered in the window: `answered` set; true when the window's
// request is that one.
bool note_pair_answered(PairPrompt& prompt, std::string_view request_id, std::uint64_t outcomes_from);
// Whether the request is at the role step.
[[nodiscard]] bool pair_request_is_current(PairPrompt& prompt, std::string_view request_id);

// What the main view's step 3 finds.
struct PromptView {
    std::optional<std::string> request_id;  // the current request
    bool shown = false;
    bool closed_by_hand = false;
};
[[nodiscard]] PromptView prompt_view(PairPrompt& prompt);

// {"request_id": …, "shown": …}, keys in that order.
[[nodiscard]] std::string pair_prompt_payload(std::string_view request_id, bool shown);

}  // namespace halvern::app::pair_prompt
