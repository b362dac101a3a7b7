/*
 * Runs send_auto_report on a manual runtime over a scripted upload and checks what reaches the
 * outcome channel. The fixture's start moves a job and its OutcomeGuard into a spawned task, and
 * outcomes drains what the guard sent. A guard delivers the upload's result, or answers with a
 * network failure when it is destroyed without having delivered. Destroying the runtime drops its
 * unfinished tasks, which is how the tests bring about that second path. The last test uses guards
 * alone, on a full and then a closed channel.
 */
#include "app/src/diagnostics/auto/send_step.hpp"

#include <gtest/gtest.h>

#include "app/src/diagnostics/records.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "core/state/config/identity.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

namespace rt = base::rt;
using upload::UploadOutcome;

constexpr std::string_view kNoOutcomeWarning =
    "diagnostics: auto: the upload's task ended without an outcome (a panic, or dropped); taken as no answer";

// The step over a scripted upload on the manual runtime.
struct SendFixture : ::testing::Test {
    log::ScopedCapture logs;
    // Held in an optional so that a test can destroy the runtime, and its tasks with it, before
    // the fixture ends. The log capture is declared earlier and so outlives it, which keeps lines
    // written during that teardown.
    std::optional<rt::ManualRuntime> runtime{std::in_place};
    std::pair<rt::Sender<AutoUploadOutcome>, rt::Receiver<AutoUploadOutcome>> channel =
        rt::channel<AutoUploadOutcome>(kOutcomeRoom);
    std::shared_ptr<SendServices> services = std::make_shared<SendServices>();
    int uploads = 0;

    SendFixture() {
        std::array<std::uint8_t, 32> seed{};
        seed[1] = 4;
        auto diagnostics = std::make_shared<Diagnostics>();
        diagnostics->identity =
            std::make_shared<const core::identity::DeviceIdentity>(*core::identity::DeviceIdentity::from_seed(seed));
        services->diagnostics = diagnostics;
        services->build.version = "1.2.3";
        // Raw pointers into the runtime: whoever replaces the runtime must set both again before
        // the next start.
        services->pool = &runtime->blocking();
        services->timers = &runtime->timers();
    }

    // The closure is kept inside services->upload, and a suspended coroutine lambda still reads
    // its captures from there. Do not script again while an earlier upload is pending, or those
    // captures are gone.
    void script(std::function<rt::Awaitable<UploadOutcome>()> answer) {
        services->upload = [this, answer](const std::vector<base::url::Url>&, const upload::ReportHttpClient&,
                                          const upload::PreparedUpload&, const core::identity::DeviceIdentity&,
                                          base::Duration, base::Duration, bool automatic) {
            EXPECT_TRUE(automatic);
            ++uploads;
            return answer();
        };
    }

    // The guard is built before the task first runs, so even a task that never gets a turn owns
    // one and answers for its id. The address is needed to fill the job; the scripted upload
    // ignores it.
    void start(std::uint64_t id) {
        AutoUploadJob job;
        job.upload.address = *base::url::Url::parse("https://127.0.0.1:9/api/diagnostics");
        job.id = id;
        job.attempt = 1;
        job.trigger = TriggerKind::Stall;
        (void)runtime->spawn("halvern-auto-upload", send_auto_report(std::move(job), OutcomeGuard(channel.first, id),
                                                                     services));
    }

    std::vector<AutoUploadOutcome> outcomes() {
        std::vector<AutoUploadOutcome> out;
        while (auto o = channel.second.try_recv()) out.push_back(std::move(*o));
        return out;
    }

    // The two marker texts keep a wrong kind of outcome from passing as an empty network text.
    static std::string network_text(const UploadOutcome& o) {
        const auto* failed = std::get_if<upload::outcome::Failed>(&o);
        if (failed == nullptr) return "<not failed>";
        const auto* network = std::get_if<upload::failure::Network>(&failed->failure);
        return network == nullptr ? "<not network>" : network->text;
    }
};

TEST_F(SendFixture, HandsOverTheUploadsOutcomeOnceAndNothingWhenStoppedAfterIt) {
    script([]() -> rt::Awaitable<UploadOutcome> { co_return upload::outcome::Sent{}; });
    start(7);
    runtime->run_until_idle();
    runtime.reset();  // stopping a finished step adds nothing
    const auto got = outcomes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 7u);
    EXPECT_TRUE(std::holds_alternative<upload::outcome::Sent>(got[0].outcome));
    EXPECT_EQ(logs->count(kNoOutcomeWarning), 0u);
    EXPECT_EQ(logs->find(kAutoTarget, "diagnostics: auto: sending").size(), 1u);
}

TEST_F(SendFixture, AnswersNoAnswerWhenDroppedBeforeItRanWhileWaitingOrAfterAThrow) {
    // The sender has to stay alive through the loop. If it went, recv would end on a closed
    // channel and the upload would return Sent instead of waiting.
    auto [never_tx, never_rx] = rt::channel<int>(1);
    // 0 drops the task before its first turn, 1 drops it while the upload waits, and 2 lets the
    // upload throw.
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        logs->clear();
        runtime.emplace();
        services->pool = &runtime->blocking();
        services->timers = &runtime->timers();
        if (how == 1) {
            script([&rx = never_rx]() -> rt::Awaitable<UploadOutcome> {
                (void)co_await rx.recv();  // a server that never answers
                co_return upload::outcome::Sent{};
            });
        } else {
            // The co_return after the throw is never reached, but it makes the lambda a coroutine,
            // so the exception comes out of the awaited upload and not out of the call that
            // creates it.
            script([]() -> rt::Awaitable<UploadOutcome> {
                throw std::runtime_error("upload broke");
                co_return upload::outcome::Sent{};
            });
        }
        start(10 + how);
        if (how > 0) runtime->run_until_idle();
        // Must come before the channel is read: in cases 0 and 1 the guard answers when the task
        // is destroyed here.
        runtime.reset();
        const auto got = outcomes();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].id, static_cast<std::uint64_t>(10 + how));
        EXPECT_EQ(network_text(got[0].outcome), kNoOutcomeText);
        EXPECT_EQ(logs->count(kNoOutcomeWarning), 1u);
    }
    (void)never_tx;
}

TEST_F(SendFixture, AClientThatCannotBeBuiltGivesANetworkFailureWithoutARequest) {
    script([]() -> rt::Awaitable<UploadOutcome> { co_return upload::outcome::Sent{}; });
    // The line break makes building the HTTP client fail, so the step answers before it gets to
    // the upload and the counter stays at 0.
    services->build.version = "1.2\n3";
    start(3);
    runtime->run_until_idle();
    const auto got = outcomes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(network_text(got[0].outcome).starts_with("HTTP client not built: "));
    EXPECT_EQ(uploads, 0);
}

TEST_F(SendFixture, AFullOrClosedChannelDropsTheOutcomeWithItsLine) {
    for (std::uint64_t i = 0; i < kOutcomeRoom; ++i) ASSERT_TRUE(channel.first.try_send(AutoUploadOutcome{i, {}}));
    {
        // A failed delivery still uses the guard up: its destructor adds no second line, as the
        // count of 1 for the other message below shows.
        OutcomeGuard guard(channel.first, 99);
        guard.deliver(upload::outcome::Sent{});
    }
    EXPECT_EQ(logs->count("diagnostics: auto: an upload's outcome not delivered: no available capacity"), 1u);
    {
        OutcomeGuard undelivered(channel.first, 98);
    }
    EXPECT_EQ(logs->count("diagnostics: auto: the failure not delivered: no available capacity"), 1u);
    // The waiting outcomes are untouched by the two refused ones. Draining them also frees the
    // channel, so the next failure can come from the closing and not from lack of room.
    EXPECT_EQ(outcomes().size(), kOutcomeRoom);
    channel.second.close();
    OutcomeGuard(channel.first, 97).deliver(upload::outcome::Sent{});
    EXPECT_EQ(logs->count("diagnostics: auto: an upload's outcome not delivered: channel closed"), 1u);
}

}  // namespace
}  // namespace halvern::app::diagnostics::auto_reports
