#pragma once
// The pairing-prompt thread ("pair-prompt") and its pass. Twice a second,
// or at once when woken, the pass compares the agent's pending pairing
// request with what the prompt shows and decides: a new request waits for
// its page's height (at most 1.5 s) and is then shown; a resolved one is
// hidden; a shown one is placed again when its page reports another height
// or text scale, and put on top again. Every window call, emission and
// toast of a pass is made after both locks were released.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ground/main_thread/errands.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/pair_prompt/window.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/agent_text/person.hpp"
#include "i18n/native_texts.hpp"
#include "platform/registry.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::pair_prompt {

inline constexpr std::chrono::milliseconds kPassEvery{500};
// How long a new request, or a step change, waits for its page's report.
inline constexpr base::Duration kReportWait = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);
inline constexpr std::uint32_t kConsentFallbackHeight = 196;
inline constexpr std::uint32_t kRoleFallbackHeight = 176;

// What the pass does to the windows, each call outside every lock.
class PromptWindow {
public:
    virtual ~PromptWindow() = default;
    // Whether the shell has the request window.
    [[nodiscard]] virtual bool has_window() = 0;
    // "pair-prompt" {request_id, shown} to every window.
    virtual base::Result<void> emit(const std::string& request_id, bool shown) = 0;
    virtual void hide(const std::string& request_id, std::string_view why) = 0;
    // None: there is no window (nothing logged).
    [[nodiscard]] virtual std::optional<std::expected<Placement, std::string>> place(const PlaceOrder& order) = 0;
    [[nodiscard]] virtual bool show(const PlaceOrder& order, const std::optional<Placement>& placed) = 0;
    virtual void raise(const std::string& request_id) = 0;
    virtual void toast(std::string title, std::string body) = 0;
};
// The shell's windows: each call carried to the main thread and waited for.
[[nodiscard]] std::unique_ptr<PromptWindow> shell_prompt_window(
    platform::shell::AppHandle& app, main_thread::Poster post,
    platform::registry::Hive& store = platform::registry::system_user_hive());

// "pair-prompt" to every window (main thread).
base::Result<void> emit_pair_prompt(platform::shell::AppHandle& app, const std::string& request_id, bool shown);

struct PassContext {
    std::shared_ptr<core::agent::AgentControl> control;  // none: the pass ends silently
    // Likewise; held weakly, so that the wake channel closes when the
    // shell drops the state.
    std::weak_ptr<PairPrompt> prompt;
    PromptWindow* window = nullptr;
    const base::Clock* clock = &base::system_clock();
    i18n::Locale locale = i18n::Locale::En;
};

// One pass. `toasted`: the request id the fallback toast was last shown for.
void prompt_pass(const PassContext& context, std::optional<std::string>& toasted);

// The fallback toast, at most once per request id.
void pair_request_toast(PromptWindow& window, i18n::Locale locale, std::string_view request_id,
                        const std::optional<core::agent_text::PersonName>& label, std::string_view why,
                        std::optional<std::string>& toasted);

// The thread's body: a pass after every wake-up (its burst drained) and
// every `every` without one, until every sender of the wake channel is gone.
void pair_prompt_thread(const PassContext& context, WakeReceiver& wake, std::chrono::milliseconds every = kPassEvery);

// Starts the thread over the app's managed "control" and "prompt" (looked
// up here, on the main thread); an error line when it cannot start.
void start_pair_prompt_thread(platform::shell::AppHandle& app, i18n::Locale locale, WakeReceiver wake,
                              base::ThreadStarter start = base::detached_thread_starter(),
                              platform::registry::Hive& store = platform::registry::system_user_hive());

}  // namespace halvern::app::pair_prompt
