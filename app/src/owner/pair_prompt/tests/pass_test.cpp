// The prompt pass over scripted agent states on a manual clock: a new
// request waits for its page's height, at most 1.5 s, and is shown; the
// same id changes nothing, another replaces it without a hide; a resolved
// one is hidden; the window closed by hand stays hidden until revealed;
// the role step and the owner's answer; the fallback toast once per id;
// and the thread's wake-ups.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/src/owner/pair_prompt/pass.hpp"
#include "app/src/owner/pair_prompt/prompt.hpp"
#include "app/src/owner/pair_prompt/sizing.hpp"
#include "base/log/capture_sink.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/pairing/code_panel.hpp"

namespace halvern::app::pair_prompt {
namespace {

using namespace std::chrono_literals;

// The window side as a record of what the pass asked of it.
struct FakeWindow final : PromptWindow {
    bool window = true;
    bool shows = true;
    std::string place_error;
    std::vector<std::string> calls;
    bool has_window() override { return window; }
    base::Result<void> emit(const std::string& id, bool shown) override {
        calls.push_back(fmt::format("emit {} {}", id, shown));
        return {};
    }
    void hide(const std::string& id, std::string_view why) override { calls.push_back(fmt::format("hide {} {}", id, why)); }
    std::optional<std::expected<Placement, std::string>> place(const PlaceOrder& o) override {
        calls.push_back(fmt::format("place {} {}{}{}", o.request_id, o.height_css, o.fitted ? " fitted" : "",
                                    o.first_show ? " first" : ""));
        if (!window) return std::nullopt;
        if (!place_error.empty()) return std::unexpected(place_error);
        return Placement{10, 20, 380, o.height_css, 12, "bottom"};
    }
    bool show(const PlaceOrder& o, const std::optional<Placement>& placed) override {
        calls.push_back(fmt::format("show {}{}", o.request_id, placed ? "" : " unplaced"));
        return shows;
    }
    void raise(const std::string& id) override { calls.push_back("raise " + id); }
    void toast(std::string title, std::string body) override { calls.push_back("toast " + title + " | " + body); }
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

struct Rig {
    Rig() {
        agent.emplace(core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{}));
        control = std::make_shared<core::agent::AgentControl>(agent->control);
        auto [tx, rx] = base::rt::unbounded_channel<std::string_view>();
        prompt = std::make_shared<PairPrompt>(std::move(tx));
        wake.emplace(std::move(rx));
        context = {control, prompt, &window, &clock, i18n::Locale::En};
    }
    // The agent's pending request; `reading`: the window reading of it, with its generation.
    void pending(std::string id, std::optional<bool> has_owner = std::nullopt,
                 std::optional<std::pair<std::uint64_t, bool>> reading = std::nullopt) {
        std::lock_guard lock(control->status->mutex);
        auto& p = control->status->status.pairing;
        core::pairing::PairPrompt shown;
        shown.request_id = id;
        shown.telegram_user_id = 42;
        shown.first_name = "Anna";
        shown.username = "anna";
        if (reading) {
            shown.line.request_id = id;
            shown.line.sequence = reading->first;
            shown.line.reading.ask_role = reading->second;
        }
        p.prompt = shown;
        p.kept = core::pairing::KeptPairRequest{id, core::pairing::KeptLink::Live, std::nullopt, 0, has_owner};
    }
    void none() {
        std::lock_guard lock(control->status->mutex);
        control->status->status.pairing.prompt.reset();
        control->status->status.pairing.kept.reset();
    }
    std::uint64_t outcome(const std::string& id, core::pairing::AnswerKind kind) {
        std::lock_guard lock(control->status->mutex);
        return control->status->status.pairing.outcomes.record(id, core::pairing::AnswerOutcome::of(kind));
    }
    void report(std::string_view id, double height, std::optional<std::string> step = std::nullopt) {
        on_pair_height_report(nullptr, *prompt, id, height, step, std::nullopt, store);
    }
    // The reasons the thread was woken with since the last look.
    std::vector<std::string> wakes() {
        std::vector<std::string> out;
        while (auto why = wake->try_recv()) out.emplace_back(*why);
        return out;
    }
    std::vector<std::string> pass() {
        prompt_pass(context, toasted);
        return window.take();
    }

    std::optional<core::agent::NewAgent> agent;
    std::shared_ptr<core::agent::AgentControl> control;
    std::shared_ptr<PairPrompt> prompt;
    std::optional<WakeReceiver> wake;
    base::ManualClock clock;
    FakeWindow window;
    platform::registry::SimHive store;
    PassContext context;
    std::optional<std::string> toasted;
};

using Calls = std::vector<std::string>;

TEST(PromptPass, ANewRequestWaitsForItsPageAtMostASecondAndAHalf) {
    log::ScopedCapture logs;
    Rig r;
    EXPECT_EQ(r.pass(), Calls{});
    r.pending("r1");
    EXPECT_EQ(r.pass(), Calls{"emit r1 true"});
    EXPECT_EQ(logs->count("no toast: the request window shows it once its page has drawn it"), 1u);
    EXPECT_EQ(logs->find(kPromptTarget, "pairing prompt raised")[0].field_text("replaced"), "-");
    r.clock.advance(1499ms);
    EXPECT_EQ(r.pass(), Calls{});
    // A whole second and 500,000,000 ns: shown at the consent's 196 px.
    r.clock.advance(1ms);
    EXPECT_EQ(r.pass(), (Calls{"place r1 196 first", "show r1", "raise r1"}));
    // Up: raised on every pass, placed again only when the page says another height.
    EXPECT_EQ(r.pass(), Calls{"raise r1"});
    r.report("r1", 230.2);
    EXPECT_EQ(r.pass(), (Calls{"place r1 231 fitted", "raise r1"}));
    r.report("r1", 231);
    EXPECT_EQ(r.pass(), Calls{"raise r1"});
    // The same id sent again changes nothing.
    r.pending("r1");
    EXPECT_EQ(r.pass(), Calls{"raise r1"});
}

TEST(PromptPass, AReportBeforeTheWaitShowsAtOnceAndTallerReportsKeepTheirHeight) {
    Rig r;
    r.pending("r1");
    r.report("r1", 250);
    EXPECT_EQ(r.pass(), (Calls{"emit r1 true", "place r1 250 fitted first", "show r1", "raise r1"}));
    // Another id replaces it without a hide and waits for its own report;
    // the consent's last report of any request, taller than 196, is the fallback.
    r.pending("r2");
    EXPECT_EQ(r.pass(), Calls{"emit r2 true"});
    r.clock.advance(1500ms);
    EXPECT_EQ(r.pass(), (Calls{"place r2 250 first", "show r2", "raise r2"}));
    // Resolved: told and hidden.
    r.none();
    EXPECT_EQ(r.pass(), (Calls{"emit r2 false", "hide r2 resolved"}));
    EXPECT_EQ(r.pass(), Calls{});
}

// The agent's own close of a request left to expire, as its pairing tick
// makes it: the window is told and hidden at the pass after it.
TEST(PromptPass, ARequestLeftToExpireIsHiddenAtThePassAfterItsDeadline) {
    Rig r;
    r.pending("r1");
    r.report("r1", 200);
    EXPECT_EQ(r.pass(), (Calls{"emit r1 true", "place r1 200 fitted first", "show r1", "raise r1"}));
    const std::uint64_t deadline_ms = 1'700'000'180'000;
    auto& status = *r.control->status;
    {
        std::lock_guard lock(status.mutex);
        auto& kept = *status.status.pairing.kept;
        kept.link = core::pairing::KeptLink::Lost;  // the link went while it waited
        kept.since = r.clock.now();
        kept.deadline_ms = deadline_ms;
    }
    auto tick = [&](std::uint64_t now_ms) {
        std::lock_guard lock(status.mutex);
        return core::pairing::expire_pairing_request(status.status.pairing, r.clock.now(), now_ms);
    };
    EXPECT_FALSE(tick(deadline_ms - 1).has_value());
    EXPECT_EQ(r.pass(), Calls{"raise r1"});
    EXPECT_EQ(tick(deadline_ms), "r1");
    EXPECT_EQ(r.pass(), (Calls{"emit r1 false", "hide r1 resolved"}));
    EXPECT_EQ(r.pass(), Calls{});
}

TEST(PromptPass, ClosedByHandStaysHiddenUntilTheMainWindowBringsItBack) {
    log::ScopedCapture logs;
    Rig r;
    r.pending("r1");
    r.report("r1", 200);
    (void)r.pass();
    on_pair_window_closed(*r.prompt);
    EXPECT_EQ(r.pass(), Calls{});
    r.report("r1", 300);
    EXPECT_EQ(r.pass(), Calls{});
    // The request still waits; showing the main window brings it back, placed again.
    (void)r.wakes();
    reveal_pair_window(*r.prompt, "main window shown");
    EXPECT_EQ(r.wakes(), Calls{"revealed"});
    EXPECT_EQ(r.pass(), (Calls{"place r1 300 fitted first", "show r1", "raise r1"}));
    // Nothing to bring back: a trace line only.
    reveal_pair_window(*r.prompt, "main window focused");
    EXPECT_EQ(r.wakes(), Calls{});
    EXPECT_EQ(logs->count("main window shown; no request window to bring back"), 1u);
    r.none();
    EXPECT_EQ(r.pass(), (Calls{"emit r1 false", "hide r1 resolved"}));
    on_pair_window_closed(*r.prompt);
    EXPECT_EQ(logs->count("request window closed by hand with no request up"), 1u);
}

TEST(PromptPass, TheFallbackToastComesOncePerIdAndNotWhenTheWindowShows) {
    log::ScopedCapture logs;
    Rig r;
    // No request window: one toast for the request, however many passes.
    r.window.window = false;
    r.pending("r1");
    EXPECT_EQ(r.pass(), (Calls{"emit r1 true", "toast Access request | Anna (@anna) is requesting access to the computer"}));
    auto handed = logs->find(kPromptTarget, "pairing request toast handed to Windows");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].field_text("name_source"), "first_name+username");
    EXPECT_EQ(handed[0].field_text("under"), "{user} is requesting access to the computer");
    EXPECT_EQ(handed[0].field_text("why"), "no request window");
    r.clock.advance(2s);
    EXPECT_EQ(r.pass(), (Calls{"place r1 196 first", "raise r1"}));
    // A show that fails: the toast tells of the request instead, and the show is not tried again.
    r.window.window = true;
    r.pending("r2");
    r.window.shows = false;
    (void)r.pass();
    r.clock.advance(2s);
    EXPECT_EQ(r.pass(), (Calls{"place r2 196 first", "show r2",
                               "toast Access request | Anna (@anna) is requesting access to the computer", "raise r2"}));
    EXPECT_EQ(r.pass(), Calls{"raise r2"});
    // Shown again after a reveal and failing again: no second toast for the id.
    on_pair_window_closed(*r.prompt);
    reveal_pair_window(*r.prompt, "step 3 pressed");
    EXPECT_EQ(r.pass(), (Calls{"place r2 196 first", "show r2", "raise r2"}));
    EXPECT_EQ(logs->count("pairing request toast already shown"), 1u);
    // Resolved: the id is forgotten.
    r.none();
    (void)r.pass();
    EXPECT_FALSE(r.toasted);
    // In Russian.
    Rig ru;
    ru.context.locale = i18n::Locale::Ru;
    ru.window.window = false;
    ru.pending("r9");
    EXPECT_EQ(ru.pass(), (Calls{"emit r9 true", "toast Запрос на доступ | Anna (@anna) просит доступ к компьютеру"}));
}

TEST(PromptPass, AnAnswerResolvesTheRequestUntilTheCoreTurnsItDownAfterThePress) {
    log::ScopedCapture logs;
    Rig r;
    r.pending("r1");
    r.report("r1", 200);
    (void)r.pass();
    // An earlier answer's second_step_required, then the press.
    auto earlier = r.outcome("r1", core::pairing::AnswerKind::SecondStepRequired);
    EXPECT_TRUE(note_pair_answered(*r.prompt, "r1", earlier + 1));
    EXPECT_EQ(r.pass(), (Calls{"emit r1 false", "hide r1 resolved"}));
    EXPECT_EQ(logs->find(kPromptTarget, "pairing request resolved; prompt hidden")[0].field_text("answered_here"), "true");
    EXPECT_EQ(r.pass(), Calls{});
    EXPECT_EQ(logs->count("pairing prompt: a second_step_required read before the press is an earlier answer's; the "
                          "request stays answered"),
              2u);
    // The core's answer to this press: the request waits again, shown again.
    (void)r.outcome("r1", core::pairing::AnswerKind::SecondStepRequired);
    EXPECT_EQ(r.pass(), (Calls{"emit r1 true", "place r1 200 fitted first", "show r1", "raise r1"}));
    EXPECT_EQ(logs->count("pairing prompt: the core answered the press second_step_required: the request still "
                          "waits, shown again"),
              1u);
    // An answer for a request gone is forgotten.
    (void)note_pair_answered(*r.prompt, "r7", 0);
    (void)r.pass();
    std::lock_guard lock(r.prompt->mutex);
    EXPECT_FALSE(r.prompt->answered);
}

TEST(PromptPass, TheRoleStepPlacesTheWindowAgainForItsPage) {
    log::ScopedCapture logs;
    Rig r;
    auto emit = [](const std::string&, bool) -> base::Result<void> { return {}; };
    // On a PC with an owner, and for a request gone, «Разрешить» changes nothing.
    r.pending("r1", true);
    allow_pair(*r.control, *r.prompt, emit, "r1");
    allow_pair(*r.control, *r.prompt, emit, "r0");
    EXPECT_EQ(logs->containing("«Кто это?» not asked").size(), 1u);
    EXPECT_EQ(logs->containing("«Разрешить» for a request no longer pending").size(), 1u);
    EXPECT_FALSE(pair_request_is_current(*r.prompt, "r1"));
    // No owner: the role comes next, the window sized for it once its page reports or 1.5 s passed.
    r.pending("r1", false);
    r.report("r1", 200);
    (void)r.pass();
    (void)r.wakes();
    allow_pair(*r.control, *r.prompt, emit, "r1");
    EXPECT_EQ(r.wakes(), Calls{"allowed"});
    EXPECT_TRUE(pair_request_is_current(*r.prompt, "r1"));
    auto pressed = logs->find(kPromptTarget, "pairing prompt: «Разрешить» pressed on a PC with no owner; «Кто это?» next");
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0].field_text("shown"), "true");
    EXPECT_EQ(pressed[0].field_text("changed"), "true");
    EXPECT_EQ(r.pass(), Calls{"raise r1"});
    EXPECT_EQ(logs->find(kPromptTarget, "request window: the request is at another step; sized for it once its page reports")[0]
                  .field_text("step"),
              "role");
    r.clock.advance(1500ms);
    EXPECT_EQ(r.pass(), (Calls{"place r1 176 fitted", "raise r1"}));
    r.report("r1", 150, "role");
    EXPECT_EQ(r.pass(), (Calls{"place r1 150 fitted", "raise r1"}));
    // A window reading that appears for the request unties the step: back at the consent.
    r.pending("r1", false, std::pair{std::uint64_t{4}, true});
    (void)r.pass();
    EXPECT_FALSE(pair_request_is_current(*r.prompt, "r1"));
    EXPECT_EQ(logs->containing("its step is forgotten, the window is at the consent").size(), 1u);
    // Tied to the reading's generation: a new generation forgets it too.
    allow_pair(*r.control, *r.prompt, emit, "r1");
    allow_pair(*r.control, *r.prompt, emit, "r1");
    EXPECT_EQ(logs->find(kPromptTarget, "pairing prompt: «Разрешить» pressed on a PC with no owner; «Кто это?» next")
                  .back()
                  .field_text("changed"),
              "false");
    (void)r.pass();
    EXPECT_TRUE(pair_request_is_current(*r.prompt, "r1"));
    r.pending("r1", false, std::pair{std::uint64_t{5}, true});
    (void)r.pass();
    EXPECT_FALSE(pair_request_is_current(*r.prompt, "r1"));
}

TEST(PromptThread, ABurstOfWakeUpsRunsOnePassAndTheThreadEndsWithTheState) {
    log::ScopedCapture logs;
    Rig r;
    r.pending("r1");
    for (auto why : {"allowed", "fit", "fit"}) wake_pair_prompt(*r.prompt, why);
    auto wake = std::move(*r.wake);
    auto context = r.context;
    r.prompt.reset();  // the shell's end: the sending end goes with the state
    pair_prompt_thread(context, wake, 10ms);
    auto woken = logs->find(kPromptTarget, "pairing prompt: woken");
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0].field_text("why"), "allowed");
    EXPECT_EQ(woken[0].field_text("extra"), "2");
    EXPECT_EQ(logs->count("pairing prompt: state gone; thread stops"), 1u);
    // Its pass ended silently: the state was gone.
    EXPECT_TRUE(r.window.calls.empty());
    // A wake-up after the thread's end is a trace line.
    auto [tx, rx] = base::rt::unbounded_channel<std::string_view>();
    PairPrompt alone(std::move(tx));
    { auto gone = std::move(rx); }
    wake_pair_prompt(alone, "fit");
    EXPECT_EQ(logs->count("pairing prompt: thread gone; wake-up dropped"), 1u);
}

TEST(PromptThread, NotStartedItSaysSoAndTheProgramGoesOn) {
    log::ScopedCapture logs;
    ::setenv("HALVERN_SHELL", "headless", 1);
    platform::shell::Builder builder;
    auto app = builder.build({});
    ASSERT_TRUE(app);
    auto [tx, rx] = base::rt::unbounded_channel<std::string_view>();
    start_pair_prompt_thread(app->handle(), i18n::Locale::En, std::move(rx),
                             [](std::string, std::function<void()>) -> base::Result<void> {
                                 return base::fail("Resource temporarily unavailable");
                             });
    EXPECT_EQ(logs->find(log::Level::Error, "pairing prompt thread not started: Resource temporarily unavailable; "
                                            "pairing requests will not be shown")
                  .size(),
              1u);
}

}  // namespace
}  // namespace halvern::app::pair_prompt
