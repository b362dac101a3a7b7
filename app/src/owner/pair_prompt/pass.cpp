#include "app/src/owner/pair_prompt/pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/src/ground/main_thread/blocking_call.hpp"
#include "app/src/ground/toast/toast.hpp"
#include "base/log/log.hpp"

namespace halvern::app::pair_prompt {

namespace {

using platform::shell::AppHandle;

class ShellPromptWindow final : public PromptWindow {
public:
    ShellPromptWindow(AppHandle& app, main_thread::Poster post, platform::registry::Hive& store)
        : app_(app), post_(std::move(post)), store_(store) {}

    bool has_window() override {
        auto found = main_thread::call_on_main_thread<bool>(
            post_, [this]() -> base::Result<bool> { return app_.get_window(std::string(kPairWindow)) != nullptr; });
        return found && *found;
    }
    base::Result<void> emit(const std::string& request_id, bool shown) override {
        return main_thread::call_on_main_thread<void>(
            post_, [this, request_id, shown] { return emit_pair_prompt(app_, request_id, shown); });
    }
    void hide(const std::string& request_id, std::string_view why) override {
        auto done = main_thread::call_on_main_thread<void>(post_, [this, request_id, why]() -> base::Result<void> {
            hide_pair_window(app_, request_id, why);
            return {};
        });
        if (!done) {
            HLOG_DEBUG(kPromptTarget, fmt::format("request window not hidden: {}", done.error().display()),
                       {"request_id", request_id}, {"why", why});
        }
    }
    std::optional<std::expected<Placement, std::string>> place(const PlaceOrder& order) override {
        using Answer = std::optional<std::expected<Placement, std::string>>;
        auto done = main_thread::call_on_main_thread<Answer>(
            post_, [this, &order]() -> base::Result<Answer> { return place_pair_window(app_, order, store_); });
        if (done) return *done;
        std::string failure = done.error().display();
        HLOG_WARN(kPromptTarget, fmt::format("request window not placed: {}", failure), {"request_id", order.request_id},
                  {"height", order.height_css});
        return std::unexpected(failure);
    }
    bool show(const PlaceOrder& order, const std::optional<Placement>& placed) override {
        auto done = main_thread::call_on_main_thread<bool>(
            post_, [this, &order, &placed]() -> base::Result<bool> { return show_pair_window(app_, order, placed); });
        if (done) return *done;
        HLOG_WARN(kPromptTarget, fmt::format("pairing prompt window not shown: {}", done.error().display()),
                  {"request_id", order.request_id});
        return false;
    }
    void raise(const std::string& request_id) override { raise_pair_window(app_, request_id); }
    void toast(std::string title, std::string body) override {
        // The request's only sign when its window could not show.
        (void)toast::show_toast(app_, std::move(title), std::move(body), toast::ToastPriority::never_dropped);
    }

private:
    AppHandle& app_;
    main_thread::Poster post_;
    platform::registry::Hive& store_;
};

std::optional<std::uint32_t> percent_of(const std::optional<double>& scale) {
    if (!scale) return std::nullopt;
    double pct = std::round(*scale * 100.0);
    if (!(pct > 0)) return 0u;
    if (pct >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(pct);
}

// What the locked part of a pass leaves to the part after the locks.
struct PassPlan {
    std::optional<std::string> role_forgotten;
    struct AnswerNote {
        bool earlier = false;  // written before the press: the request stays answered
        std::uint64_t generation = 0;
        std::uint64_t answered_from = 0;
    };
    std::optional<AnswerNote> answer_note;
    std::optional<std::string> answer_request;
    bool is_new = false;
    bool resolved = false;
    std::string moved_id;  // the new or the resolved request
    std::optional<std::string> replaced;
    bool answered_here = false;
    std::optional<PromptStep> step_changed;
    enum class Act { none, show, place } act = Act::none;
    PlaceOrder order;
    bool raise = false;
    std::string current_id;
    std::optional<core::agent_text::PersonName> label;  // when the pending request is the current one
};

}  // namespace

std::unique_ptr<PromptWindow> shell_prompt_window(AppHandle& app, main_thread::Poster post,
                                                  platform::registry::Hive& store) {
    return std::make_unique<ShellPromptWindow>(app, std::move(post), store);
}

base::Result<void> emit_pair_prompt(AppHandle& app, const std::string& request_id, bool shown) {
    app.emit("pair-prompt", pair_prompt_payload(request_id, shown));
    return {};
}

void pair_request_toast(PromptWindow& window, i18n::Locale locale, std::string_view request_id,
                        const std::optional<core::agent_text::PersonName>& label, std::string_view why,
                        std::optional<std::string>& toasted) {
    if (toasted && *toasted == request_id) {
        HLOG_DEBUG(kPromptTarget, "pairing request toast already shown", {"request_id", request_id}, {"why", why});
        return;
    }
    if (!label) {
        HLOG_DEBUG(kPromptTarget, "pairing request toast skipped: the request is gone", {"request_id", request_id},
                   {"why", why});
        return;
    }
    auto title = i18n::native_text(i18n::NativeTextId::NotifyPairRequestTitle, locale);
    auto text = i18n::native_text(i18n::NativeTextId::NotifyPairRequestBody, locale, {{"user", label->text}});
    window.toast(title.title, text.title);
    HLOG_DEBUG(kPromptTarget, "pairing request toast handed to Windows", {"request_id", request_id},
               {"name_source", core::agent_text::name_source_text(label->source)}, {"why", why},
               {"bold", title.title}, {"under", text.title_part});
    toasted = std::string(request_id);
}

void prompt_pass(const PassContext& context, std::optional<std::string>& toasted) {
    auto held = context.prompt.lock();
    if (!context.control || !context.control->status || !held || !context.window) return;
    PairPrompt& prompt = *held;
    PromptWindow& window = *context.window;
    // 2. the agent's record, alone
    const AgentPairing agent = read_agent_pairing(*context.control->status);
    const base::Instant now = context.clock->now();

    PassPlan plan;
    bool ends_early = false;
    {
        std::lock_guard lock(prompt.mutex);
        // 3. the role step stays only while its request still asks it, read as it was
        if (prompt.role_step) {
            const RoleStep& step = *prompt.role_step;
            bool stays = agent.pending_id == step.request_id && agent.asks_role &&
                         (step.tied ? agent.reading_generation == step.generation : !agent.reading_generation);
            if (!stays) {
                plan.role_forgotten = step.request_id;
                prompt.role_step.reset();
            }
        }
        // No request and no prompt: the pass ends here.
        if (!agent.pending_id && !prompt.current) {
            ends_early = true;
        } else {
            // 5. an answer the core did not take brings the request back
            if (prompt.answered && agent.pending_id && prompt.answered->request_id == *agent.pending_id &&
                agent.newest_outcome && agent.newest_outcome->not_taken) {
                plan.answer_request = prompt.answered->request_id;
                PassPlan::AnswerNote note{agent.newest_outcome->sequence < prompt.answered->answered_from,
                                          agent.newest_outcome->sequence, prompt.answered->answered_from};
                if (!note.earlier) prompt.answered.reset();
                plan.answer_note = note;
            }
            // 6. the request to show against the one shown
            std::optional<std::string> to_show = agent.pending_id;
            if (to_show && prompt.answered && prompt.answered->request_id == *to_show) to_show.reset();
            if (to_show && prompt.current && prompt.current->request_id == *to_show) {
                // the same request
            } else if (!to_show && prompt.current) {
                plan.resolved = true;
                plan.moved_id = prompt.current->request_id;
                plan.answered_here = prompt.answered && prompt.answered->request_id == plan.moved_id;
                prompt.current.reset();
                prompt.shown = false;
                prompt.closed_by_hand = false;
                prompt.step_changed_at.reset();
            } else if (to_show) {
                plan.is_new = true;
                plan.moved_id = *to_show;
                if (prompt.current) plan.replaced = prompt.current->request_id;
                prompt.current = CurrentRequest{*to_show, now};
                prompt.shown = false;
                prompt.closed_by_hand = false;
                prompt.at_role = prompt.role_step && prompt.role_step->request_id == *to_show;
                prompt.step_changed_at.reset();
            }
            if (prompt.answered && (!agent.pending_id || prompt.answered->request_id != *agent.pending_id)) {
                prompt.answered.reset();
            }
            // 7. a step change of a request already up
            if (prompt.current && !plan.is_new) {
                const bool role_now = prompt.role_step && prompt.role_step->request_id == prompt.current->request_id;
                if (prompt.at_role != role_now) {
                    prompt.at_role = role_now;
                    plan.step_changed = role_now ? PromptStep::role : PromptStep::consent;
                    if (prompt.shown) prompt.step_changed_at = now;
                }
            }
            // 8. the window's decision
            if (prompt.current) {
                const std::string& id = prompt.current->request_id;
                const PromptStep step = prompt.at_role ? PromptStep::role : PromptStep::consent;
                const bool exact = prompt.height_report && prompt.height_report->request_id == id &&
                                   prompt.height_report->step == step;
                auto over = [&](base::Instant since) { return now - since >= kReportWait; };
                auto fallback = [&] {
                    std::uint32_t h = step == PromptStep::role ? kRoleFallbackHeight : kConsentFallbackHeight;
                    if (prompt.height_report && prompt.height_report->step == step) {
                        h = std::max(h, prompt.height_report->height);
                    }
                    return h;
                };
                const Placed wanted_scale{0, percent_of(prompt.page_text_scale)};
                auto differs = [&](std::uint32_t height) {
                    return !prompt.placed || prompt.placed->height != height ||
                           prompt.placed->text_scale_pct != wanted_scale.text_scale_pct;
                };
                auto order = [&](std::uint32_t height, bool fitted, bool first) {
                    plan.order = PlaceOrder{id, height, fitted, prompt.page_text_scale, context.locale, first};
                    prompt.placed = Placed{height, wanted_scale.text_scale_pct};
                };
                if (!prompt.shown) {
                    if (exact) {
                        plan.act = PassPlan::Act::show;
                        order(prompt.height_report->height, true, true);
                    } else if (over(prompt.current->since)) {
                        plan.act = PassPlan::Act::show;
                        order(fallback(), false, true);
                    }
                    if (plan.act == PassPlan::Act::show) prompt.shown = true;
                } else if (prompt.closed_by_hand) {
                    // hidden by the owner until revealed
                } else if (exact) {
                    prompt.step_changed_at.reset();
                    if (differs(prompt.height_report->height)) {
                        plan.act = PassPlan::Act::place;
                        order(prompt.height_report->height, true, false);
                    }
                } else if (prompt.step_changed_at && over(*prompt.step_changed_at)) {
                    prompt.step_changed_at.reset();
                    const std::uint32_t h = fallback();
                    if (differs(h)) {
                        plan.act = PassPlan::Act::place;
                        order(h, true, false);
                    }
                }
                plan.raise = prompt.shown && !prompt.closed_by_hand;
                plan.current_id = id;
                if (agent.pending_id == id) plan.label = agent.label;
            }
        }
    }

    // After the locks: the logs, then the window calls.
    if (plan.role_forgotten) {
        HLOG_DEBUG(kPromptTarget,
                   "pairing prompt: the request that was at «Кто это?» is gone (answered, withdrawn or expired), "
                   "replaced under its id, or its role is no longer asked; its step is forgotten, the window is at the "
                   "consent",
                   {"request_id", *plan.role_forgotten});
    }
    if (ends_early) return;
    if (plan.answer_note) {
        if (plan.answer_note->earlier) {
            HLOG_DEBUG(kPromptTarget,
                       "pairing prompt: a second_step_required read before the press is an earlier answer's; the "
                       "request stays answered",
                       {"request_id", *plan.answer_request}, {"generation", plan.answer_note->generation},
                       {"answered_from", plan.answer_note->answered_from});
        } else {
            HLOG_DEBUG(kPromptTarget,
                       "pairing prompt: the core answered the press second_step_required: the request still waits, "
                       "shown again",
                       {"request_id", *plan.answer_request});
        }
    }
    if (plan.step_changed) {
        HLOG_DEBUG(kPromptTarget, "request window: the request is at another step; sized for it once its page reports",
                   {"request_id", plan.current_id}, {"step", step_name(*plan.step_changed)});
    }
    // 9. the transition
    if (plan.is_new || plan.resolved) {
        if (auto told = window.emit(plan.moved_id, plan.is_new); !told) {
            HLOG_DEBUG(kPromptTarget, fmt::format("pairing prompt: windows not told at once: {}", told.error().display()),
                       {"request_id", plan.moved_id});
        }
    }
    if (plan.resolved) {
        window.hide(plan.moved_id, "resolved");
        if (toasted && *toasted == plan.moved_id) toasted.reset();
        HLOG_DEBUG(kPromptTarget, "pairing request resolved; prompt hidden", {"request_id", plan.moved_id},
                   {"from", "popup"}, {"answered_here", plan.answered_here});
    }
    if (plan.is_new) {
        HLOG_DEBUG(kPromptTarget, "pairing prompt raised", {"request_id", plan.moved_id}, {"on", "popup"},
                   {"replaced", plan.replaced.value_or("-")});
        if (!window.has_window()) {
            HLOG_WARN(kPromptTarget, "no pairing prompt window to show", {"request_id", plan.moved_id});
            pair_request_toast(window, context.locale, plan.moved_id, plan.label, "no request window", toasted);
        } else {
            HLOG_DEBUG(kPromptTarget, "no toast: the request window shows it once its page has drawn it",
                       {"request_id", plan.moved_id});
        }
    }
    // 10. the show, or the placement again
    if (plan.act != PassPlan::Act::none) {
        auto placed = window.place(plan.order);
        if (placed && plan.act == PassPlan::Act::show) {
            std::optional<Placement> at;
            if (*placed) at = **placed;
            if (!window.show(plan.order, at)) {
                pair_request_toast(window, context.locale, plan.current_id, plan.label,
                                   "the request window did not show", toasted);
            }
        }
    }
    // 11. on top again, every pass while it is up
    if (plan.raise) window.raise(plan.current_id);
}

void pair_prompt_thread(const PassContext& context, WakeReceiver& wake, std::chrono::milliseconds every) {
    std::optional<std::string> toasted;
    for (;;) {
        auto woken = wake.blocking_recv_for(every);
        if (woken) {
            std::size_t extra = 0;
            while (wake.try_recv()) ++extra;
            HLOG_TRACE(kPromptTarget, "pairing prompt: woken", {"why", *woken}, {"extra", extra});
        } else if (woken.error() == base::rt::RecvError::closed) {
            HLOG_DEBUG(kPromptTarget, "pairing prompt: state gone; thread stops");
            return;
        }
        prompt_pass(context, toasted);
    }
}

void start_pair_prompt_thread(AppHandle& app, i18n::Locale locale, WakeReceiver wake, base::ThreadStarter start,
                              platform::registry::Hive& store) {
    struct Body {
        std::unique_ptr<PromptWindow> window;
        PassContext context;
        WakeReceiver wake;
    };
    auto body = std::make_shared<Body>(
        Body{shell_prompt_window(app, main_thread::shell_poster(app), store), {}, std::move(wake)});
    body->context.control = app.state<core::agent::AgentControl>();
    body->context.prompt = app.state<PairPrompt>();
    body->context.window = body->window.get();
    body->context.locale = locale;
    auto started = start("pair-prompt", [body] { pair_prompt_thread(body->context, body->wake); });
    if (!started) {
        HLOG_ERROR(kPromptTarget, fmt::format("pairing prompt thread not started: {}; pairing requests will not be shown",
                                              started.error().display()));
    }
}

}  // namespace halvern::app::pair_prompt
