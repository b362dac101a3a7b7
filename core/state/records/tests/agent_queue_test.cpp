/*
 * Exercises the agent event queue from recording a fact to its delivery, judging each step by the
 * returned outcome, the JSON file on disk and the captured log lines. Recording stores a fact in
 * `events` and writes the file; sending marks it in flight on a numbered link and hands it to a
 * relay. Confirming then removes it, or requeueing frees it for the next link. Delivery and budget
 * rules run on the fixture's clock, which the tests advance by hand, while the tests with a
 * hanging disk use real threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/runtime/manual_runtime.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "base/testing/eventually.hpp"
#include "core/state/records/run_state/start_events.hpp"
#include "core/state/records/tests/agent_queue_fixture.hpp"
#include "platform/files.hpp"
#include "transport/signaling/messages/agent_message.hpp"

namespace halvern::core::agent_events::testing {
namespace {

using namespace std::chrono_literals;

// Loads and installs the queue before each test, so that `record` finds one in the slot. A test
// that needs the state before installation derives from `AgentQueueTest` directly.
class AgentQueueRecordTest : public AgentQueueTest {
protected:
    void SetUp() override { load_and_install(); }
};

TEST_F(AgentQueueRecordTest, TheSameFactTwiceIsADuplicateAlsoAfterDelivery) {
    // `Queued` carries the moment the fact was stored under and the number of facts now pending,
    // here 100 and 1.
    EXPECT_EQ(record(setting(true), 100), RecordOutcome(Queued{100, 1}));
    EXPECT_EQ(record(setting(true), 100), RecordOutcome(Duplicate{}));
    EXPECT_EQ(cap_->count("agent event: the same fact is queued or delivered already"), 1u);
    auto queued = cap_->find("halvern_core::agent_events", "agent event queued");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].field_text("props"), "key=game_only value=true");
    EXPECT_EQ(queued[0].field_text("pending"), "1");
    EXPECT_EQ(file_text(),
              R"({"v":1,"next_id":1,"events":[{"id":0,"sends":0,"event":{"at":100,"kind":"pc_setting_changed",)"
              R"("key":"game_only","value":true}}],"sends":[],"dropped":0})");

    // Delivered: gone from the file, still remembered.
    RecordingRelay relay;
    // The link is up, was last heard from now and has a silence limit of 45 s. The confirmation
    // below reads this same object through the pointer in `target`, so changing it here changes
    // the verdict.
    ConnectionHealth health{true, clock_.now(), 45s};
    SendTarget target{1, &health, true, &relay};
    send_agent_events(queue_.get(), target, "connected");
    // 50 s is exactly the 45 s silence limit plus the 5 s margin, the earliest moment at which the
    // fact counts as delivered.
    clock_.advance(50s);
    health.last_heard = clock_.now();
    confirm_agent_event_deliveries(queue_.get(), target);
    EXPECT_TRUE(queue_->events.empty());
    // `events` is empty by now, so the duplicate must be recognised from something other than the
    // pending list.
    EXPECT_EQ(record(setting(true), 100), RecordOutcome(Duplicate{}));
}

TEST_F(AgentQueueRecordTest, AnotherFactAtTheSameMomentMovesOn) {
    // Facts of one kind need distinct moments. With 100 taken the second goes to 101, and with 101
    // taken too the third goes to 102, although it concerns another key.
    EXPECT_EQ(record(setting(true), 100), RecordOutcome(Queued{100, 1}));
    EXPECT_EQ(record(setting(false), 100), RecordOutcome(Queued{101, 2}));
    EXPECT_EQ(record(setting(true, PcSettingKey::Autostart), 100), RecordOutcome(Queued{102, 3}));
    // Another kind may share the moment.
    EXPECT_EQ(record(desktop(5), 100), RecordOutcome(Queued{100, 4}));
    auto moved = cap_->find("halvern_core::agent_events", "agent event moved on: its `at` was another fact's");
    // Two of the four facts moved. The second entry is the autostart one, which asked for 100 and
    // got 102.
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1].field_text("asked"), "100");
    EXPECT_EQ(moved[1].field_text("at"), "102");
}

TEST_F(AgentQueueRecordTest, TheSixtyFifthDropsTheOldestSecureDesktopEventThenTheOldest) {
    // 63 settings at 1000 to 1062 and one desktop event at 5000 fill the queue to its 64 places.
    for (int i = 0; i < 63; ++i) record(setting(i % 2 == 0), 1000 + i);
    record(desktop(1), 5000);
    // The 65th fact pushes out the desktop event, although every setting before it is older, so 64
    // stay pending.
    EXPECT_EQ(record(setting(true), 9000), RecordOutcome(Queued{9000, 64}));
    // The kind is compared by its position in the variant, so this check depends on the order of
    // the alternatives.
    EXPECT_TRUE(std::none_of(queue_->events.begin(), queue_->events.end(),
                             [](const Stored& s) { return s.event.kind.index() == 5; }));
    // With no desktop event left to give up, the next drop takes the oldest fact of all.
    EXPECT_EQ(record(setting(true), 9001), RecordOutcome(Queued{9001, 64}));
    EXPECT_EQ(queue_->events.front().event.at, 1001u);  // the oldest, 1000, went
    EXPECT_EQ(queue_->dropped, 2u);
    auto warned = cap_->find("halvern_core::agent_events",
                             "agent events: the queue is full (offline for long?); the oldest is dropped (the oldest "
                             "secure_desktop_ended first)");
    // Two facts were dropped but only the first drop gives this warning; the second is logged
    // under the shorter message counted below.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("dropped"), "secure_desktop_ended");
    EXPECT_EQ(warned[0].field_text("dropped_at"), "5000");
    EXPECT_EQ(cap_->count("agent events: queue full; the oldest dropped"), 1u);
    EXPECT_NE(file_text().find("\"dropped\":2}"), std::string::npos);
}

// The orchestrator's side of the wake: it awaits it in its loop.
base::rt::Awaitable<int> count_wakes(base::rt::Notify& wake, int wanted) {
    int n = 0;
    // Each pass takes one wake, however many facts were recorded before it, so `n` counts wakes
    // and not facts.
    while (n < wanted) {
        // Awaited on its own line: inside the loop's condition, g++ 12's
        // loop missed the second wake.
        auto woken = co_await wake.receiver().recv();
        // An empty result ends the loop early, so the returned count can be below `wanted`.
        if (!woken) break;
        ++n;
    }
    co_return n;
}

TEST_F(AgentQueueRecordTest, AnAsyncLoopAwaitsTheWake) {
    base::rt::ManualRuntime sim;
    // The coroutine keeps a reference to the queue's `wake`, so the queue has to outlive the task.
    auto loop = sim.spawn("orchestrator", count_wakes(queue_->wake, 2));
    // Lets the loop reach its first wait before anything is recorded.
    sim.run_until_idle();
    record(setting(true), 1);
    record(setting(false), 2);  // before the loop ran: one wake for both
    sim.run_until_idle();
    // Two facts gave one wake and the loop wants two, so the task is still running and has no
    // result.
    EXPECT_FALSE(loop.try_join());
    record(setting(true), 3);
    sim.run_until_idle();
    auto woken = loop.try_join();
    ASSERT_TRUE(woken);
    // The outer optional says that the task has ended, the inner result whether it ended without
    // an error; hence the double dereference for the count.
    ASSERT_TRUE(*woken) << woken->error().display();
    EXPECT_EQ(**woken, 2);
}

TEST_F(AgentQueueRecordTest, RefusedFactsAreNeverQueued) {
    std::string before = file_text();
    // `Refused` names the field that did not pass, here the moment.
    EXPECT_EQ(record(setting(true), 4'102'444'800'001), RecordOutcome(Refused{"at"}));
    auto refused = cap_->find("halvern_core::agent_events", "agent event refused: the contract would not take it; not queued");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field_text("field"), "at");
    // The whole text is compared, so a refusal may not use up an id or raise a counter in the file
    // either.
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(outcome_text(RecordOutcome(Refused{"at"})), "Refused(\"at\")");
    EXPECT_EQ(outcome_text(RecordOutcome(Queued{5, 1})), "Queued { at: 5, pending: 1 }");
    EXPECT_EQ(outcome_text(std::optional<RecordOutcome>{}), "None");
}

// Runs on the base fixture, where nothing is installed. An empty slot gives no outcome at all,
// while a queue that was loaded but not installed gives `Refused`. Neither case, nor the loading
// itself, creates the file.
TEST_F(AgentQueueTest, AQueueNotClaimedOrNotThereRecordsNothing) {
    EXPECT_EQ(record(setting(true), 1), std::nullopt);
    EXPECT_EQ(cap_->count("agent events: no queue in this process; not recorded"), 1u);
    auto q = load_agent_event_queue(dir_.path(), options());
    EXPECT_EQ(record_agent_event(*q, setting(true), 1), RecordOutcome(Refused{"unclaimed"}));
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AgentQueueRecordTest, AFailingWriteKeepsTheQueueInMemory) {
    platform::FaultyFiles faulty;
    // The first two writes of the queue file fail and the third goes through, so the three records
    // below meet a first failure, a repeated one and the recovery, each with its own log line.
    faulty.fail_write(kFileName, 2, "disk full");
    // A slot of its own keeps this queue apart from the one the fixture installed.
    QueueSlot slot;
    auto q = load_agent_event_queue(dir_.path(), QueueOptions{&faulty, &clock_, nullptr});
    install_agent_event_queue(q, slot);
    record_agent_event(setting(true), 1, slot);
    record_agent_event(setting(true), 2, slot);
    record_agent_event(setting(true), 3, slot);
    EXPECT_EQ(q->events.size(), 3u);
    auto warned = cap_->containing("agent events: the queue was not written (");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].message.find("disk full"), std::string::npos);
    EXPECT_EQ(warned[0].field_text("what"), "queued");
    EXPECT_EQ(cap_->containing("agent events: queue still not written: ").size(), 1u);
    EXPECT_EQ(cap_->count("agent events: the queue is written again"), 1u);
    // A write renders the whole queue, so the third one also brings the two facts whose own writes
    // failed.
    EXPECT_NE(file_text().find("\"next_id\":3"), std::string::npos);
    // The one write that went through was on the disk before its rename,
    // and its folder after it.
    const auto tmp = file().string() + ".tmp";
    // The list holds one flush, one rename and one folder flush: the failed attempts added nothing
    // to it.
    EXPECT_EQ(faulty.operations(), (std::vector<std::string>{"flush " + tmp, "rename " + tmp + " " + file().string(),
                                                             "flush folder " + dir_.path().string()}));
}

TEST_F(AgentQueueRecordTest, OnAnAsyncWorkerTheWriteLeavesTheCallersThread) {
    // The test thread both locks and unlocks this mutex, as a `std::mutex` requires; the writing
    // thread only waits for it in the hook.
    std::mutex gate;
    gate.lock();  // the disk hangs until the test lets it go
    QueueSlot slot;
    // Declared before the queue that points to it, so it is destroyed after the local `q` and is
    // still there when the writes run.
    records::testing::HookedFiles hanging([&] { std::lock_guard wait(gate); });
    auto q = load_agent_event_queue(dir_.path(), QueueOptions{&hanging, &clock_, nullptr});
    install_agent_event_queue(q, slot);

    std::optional<RecordOutcome> first, second;
    // A separate thread takes the worker mark, so the test thread stays unmarked and its own
    // record further down writes in place.
    std::thread worker([&] {
        base::rt::mark_runtime_worker();
        first = record_agent_event(setting(true), 1, slot);
        second = record_agent_event(setting(false), 2, slot);
    });
    worker.join();  // returned with the disk still hanging
    EXPECT_EQ(first, RecordOutcome(Queued{1, 1}));
    EXPECT_EQ(second, RecordOutcome(Queued{2, 2}));
    // Both records have returned, yet neither write got past the hook.
    EXPECT_FALSE(std::filesystem::exists(file()));

    gate.unlock();
    // Has to come after the unlock: with the gate still locked the wait could only run out its 20
    // s.
    ASSERT_TRUE(wait_agent_events_written(*q, 20s));
    // The newest render is what the disk holds, whatever order the writes took.
    EXPECT_NE(file_text().find("\"next_id\":2"), std::string::npos);
    // A write in place after it never loses to an older hand-off.
    record_agent_event(setting(true), 3, slot);
    EXPECT_NE(file_text().find("\"next_id\":3"), std::string::npos);
}

// Two threads share one queue here: a command stuck in its write, and a worker that records and
// sends meanwhile. It fails if the queue's state stays locked during a write, as the worker would
// then wait for the disk too.
TEST_F(AgentQueueRecordTest, AWriteThatHangsOffTheRuntimeHoldsUpNoWorker) {
    std::promise<void> open_disk;
    // A shared future lets any number of writes wait for the one opening, and lets later ones pass
    // at once.
    std::shared_future<void> disk = open_disk.get_future().share();
    std::atomic<int> at_disk{0};
    records::testing::HookedFiles hanging([&] {
        ++at_disk;
        disk.wait();
    });
    QueueSlot slot;
    auto q = load_agent_event_queue(dir_.path(), QueueOptions{&hanging, &clock_, nullptr});
    install_agent_event_queue(q, slot);
    RecordingRelay relay;
    // A future from `std::async` blocks in its destructor until its task ends. Locals are
    // destroyed in reverse order, so these must be declared before `opener`, whose destructor
    // releases the tasks first.
    std::future<std::optional<RecordOutcome>> command, orchestrator;
    // The disk hangs until the test opens it, also when an assertion ends
    // the test early (before the threads above are waited for).
    struct Opener {
        std::promise<void>& p;
        bool opened = false;
        void open() {
            // Setting a promise twice throws, and the destructor calls this again after the
            // explicit `open()`; the flag makes the second call do nothing.
            if (!opened) p.set_value();
            opened = true;
        }
        ~Opener() { open(); }
    } opener{open_disk};

    // A settings command off the runtime: its write hangs at the disk.
    command = std::async(std::launch::async, [&] { return record_agent_event(setting(true), 1, slot); });
    // Waits until the first write is inside the hook, so that the worker's record surely overlaps
    // it.
    ASSERT_TRUE(base::testing::eventually([&] { return at_disk.load() != 0; }));
    ASSERT_EQ(at_disk.load(), 1);

    // Meanwhile the orchestrator's task records and sends on a worker.
    orchestrator = std::async(std::launch::async, [&] {
        base::rt::mark_runtime_worker();
        auto outcome = record_agent_event(setting(false), 2, slot);
        // Sends both facts: the command's fact is already in the queue in memory, although its
        // write has not finished.
        send_agent_events(q.get(), SendTarget{1, nullptr, true, &relay}, "queued");
        return outcome;
    });
    ASSERT_EQ(orchestrator.wait_for(20s), std::future_status::ready) << "a worker waited for the disk";
    EXPECT_EQ(orchestrator.get(), RecordOutcome(Queued{2, 2}));
    EXPECT_EQ(relay.messages.size(), 2u);
    // A zero wait only polls: `timeout` means that the command has not returned.
    EXPECT_EQ(command.wait_for(0s), std::future_status::timeout);  // its caller still waits for its write

    opener.open();
    EXPECT_EQ(command.get(), RecordOutcome(Queued{1, 1}));
    ASSERT_TRUE(wait_agent_events_written(*q, 20s));
    // The last render is what the disk holds: both facts, each sent once.
    EXPECT_NE(file_text().find(R"("next_id":2,)"), std::string::npos);
    // The second fact has id 1, as ids start at 0. Its `sends` of 1 shows that the file also
    // caught up with the send, not just with the record.
    EXPECT_NE(file_text().find(R"({"id":1,"sends":1,)"), std::string::npos);
}

class AgentQueueDeliveryTest : public AgentQueueRecordTest {
protected:
    // Each target points at the same `relay_`, so messages sent on different links add up in one
    // list. Without a health record sending still works, but nothing can be confirmed.
    SendTarget target(std::uint64_t link, const ConnectionHealth* health = nullptr) {
        return SendTarget{link, health, true, &relay_};
    }
    RecordingRelay relay_;
};

TEST_F(AgentQueueDeliveryTest, SentFactsGoAsMessagesAndStayInFlightOnTheirLink) {
    record(setting(true), 1);
    record(desktop(9), 2);
    send_agent_events(queue_.get(), target(3), "connected");
    ASSERT_EQ(relay_.messages.size(), 2u);
    EXPECT_EQ(relay_.messages[0],
              R"({"type":"agent_event","at":1,"kind":"pc_setting_changed","key":"game_only","value":true})");
    auto sent = cap_->find("halvern_core::agent_events",
                           "agent events sent on the connection (delivered once it stays up 5 s past its silence "
                           "limit and the backend is heard from 5 s after them)");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].field_text("kinds"), "pc_setting_changed,secure_desktop_ended");
    // The budget is 60 sends an hour and two facts went out, which leaves 58.
    EXPECT_EQ(sent[0].field_text("budget_left"), "58");
    // The target has no health record, and the limit reported then is 45 s.
    EXPECT_EQ(sent[0].field_text("silence_limit_ms"), "45000");
    auto handed = cap_->find("halvern_core::agent", "agent events handed to the connection");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].field_text("handed"), "2");
    EXPECT_NE(file_text().find("\"sends\":1"), std::string::npos);

    // Not again while connection 3 lives; again on connection 4 once it ended.
    send_agent_events(queue_.get(), target(3), "queued");
    EXPECT_EQ(relay_.messages.size(), 2u);
    EXPECT_EQ(cap_->find("halvern_core::agent", "agent events: nothing to send").size(), 1u);
    // Ends link 3 for the queue: the two facts in flight on it go back to waiting. Without this
    // call they would still count as on their way.
    requeue_unconfirmed_agent_events(*queue_, 3);
    auto back = cap_->find("halvern_core::agent_events",
                           "agent events sent on a connection that ended too soon: they go again on the next (the "
                           "server counts a repeat once)");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].field_text("back"), "2");
    send_agent_events(queue_.get(), target(4), "connected");
    EXPECT_EQ(relay_.messages.size(), 4u);
    // One send on link 3 and one on link 4. The count belongs to the fact and survives the change
    // of link.
    EXPECT_EQ(queue_->events[0].sends, 2u);
}

TEST_F(AgentQueueDeliveryTest, AClosedRelayLeavesTheFactInFlight) {
    record(setting(true), 1);
    // The relay now takes nothing. The send still marks the fact as in flight, with 0 handed over,
    // so it stays in the queue and can go again once its link is requeued.
    relay_.gone = true;
    send_agent_events(queue_.get(), target(1), "connected");
    EXPECT_EQ(cap_->find("halvern_core::agent", "agent events handed to the connection")[0].field_text("handed"), "0");
    EXPECT_EQ(queue_->in_flight.size(), 1u);
    EXPECT_EQ(queue_->events.size(), 1u);
}

TEST_F(AgentQueueDeliveryTest, TheRelaysChannelTakesTheMessageOrIsGone) {
    std::vector<std::string> channel;
    bool open = true;
    RelayOutbound relay([&](std::string message) {
        // Returning false tells the sender that the channel is gone and the message was not taken.
        if (!open) return false;
        channel.push_back(std::move(message));
        return true;
    });
    record(setting(true), 1);
    SendTarget t{1, nullptr, true, &relay};
    send_agent_events(queue_.get(), t, "connected");
    ASSERT_EQ(channel.size(), 1u);
    // The channel gets the bare event without a `type` key; the signalling message adds it below.
    EXPECT_EQ(channel[0], R"({"at":1,"kind":"pc_setting_changed","key":"game_only","value":true})");
    // The signalling message built from what the relay took is the event's
    // message form, "type" first.
    namespace sig = halvern::transport::signaling;
    sig::AgentToServer message{sig::AgentToServer::AgentEvent{channel[0]}};
    std::string text;
    ASSERT_TRUE(sig::serialize_agent_message(message, text).has_value());
    EXPECT_EQ(text, agent_event_message(queue_->events.front().event));
    open = false;
    // The fact is in flight on link 1, so a second send there would skip it. Requeueing makes it
    // wait again and lets the closed channel be tried.
    requeue_unconfirmed_agent_events(*queue_, 1);
    send_agent_events(queue_.get(), t, "connected");
    auto gone = cap_->find("halvern_core::agent", "the signaling relay is gone (the agent is stopping): message not sent");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].field_text("session"), "-");
    EXPECT_EQ(gone[0].field_text("kind"), "agent_event");
    EXPECT_EQ(queue_->events.size(), 1u);
}

// Walks one fact through the two conditions for delivery: 45 s + 5 s must have passed since the
// send, and the backend must have been heard from at least 5 s after it.
TEST_F(AgentQueueDeliveryTest, DeliveryIsJudgedBySilenceLimitAndHearing) {
    record(setting(true), 1);
    ConnectionHealth health{true, clock_.now(), 45s};
    send_agent_events(queue_.get(), target(1, &health), "connected");
    const base::Instant sent_at = clock_.now();

    // 10 s is short of the 50 s needed, so the fact is kept as too soon.
    clock_.advance(10s);
    confirm_agent_event_deliveries(queue_.get(), target(1, &health));
    auto kept = cap_->containing("agent events on their way kept in the queue");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].field_text("too_soon"), "1");
    // The tick sends what waits: nothing new for this link.
    EXPECT_EQ(relay_.messages.size(), 1u);

    clock_.advance(40s);  // 50 s: past the limit and the margin, but unheard
    // Heard 4 s after the send, one short of the margin. At 50 s that was 46 s ago, the 46000 ms
    // in the log.
    health.last_heard = sent_at + 4s;
    confirm_agent_event_deliveries(queue_.get(), target(1, &health));
    kept = cap_->containing("agent events on their way kept in the queue");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].field_text("unheard"), "1");
    EXPECT_EQ(kept[1].field_text("heard_ago_ms"), "46000");

    // Exactly 5 s after the send is enough; the limit itself counts as heard.
    health.last_heard = sent_at + 5s;
    confirm_agent_event_deliveries(queue_.get(), target(1, &health));
    EXPECT_TRUE(queue_->events.empty());
    EXPECT_EQ(cap_->count("agent events delivered: their connection stayed up past its silence limit after them and "
                          "the backend was heard from since"),
              1u);
    EXPECT_NE(file_text().find("\"events\":[]"), std::string::npos);

    // A link that is down keeps its facts; no health record confirms nothing.
    record(setting(false), 2);
    send_agent_events(queue_.get(), target(1, &health), "queued");
    health.up = false;
    confirm_agent_event_deliveries(queue_.get(), target(1, &health));
    EXPECT_EQ(cap_->containing("agent events on their way kept in the queue").back().field_text("down"), "1");
    // This target has a null health record, which is logged and leaves the fact where it is.
    confirm_agent_event_deliveries(queue_.get(), target(1));
    EXPECT_EQ(cap_->count("agent events: no word on the connection's health; nothing confirmed this tick"), 1u);
}

TEST_F(AgentQueueDeliveryTest, TheHourlyBudget) {
    // 61 facts at distinct moments stay below the queue's 64 places, so none moves or is dropped
    // and only the budget holds one back.
    for (int i = 0; i < 61; ++i) record(setting(i % 2 == 0, static_cast<PcSettingKey>(i % 6)), 1000 + i);
    send_agent_events(queue_.get(), target(1), "connected");
    EXPECT_EQ(relay_.messages.size(), 60u);
    auto spent = cap_->find("halvern_core::agent_events", "agent events: the hour's send budget is spent; the rest wait for it");
    ASSERT_EQ(spent.size(), 1u);
    EXPECT_EQ(spent[0].field_text("held"), "1");
    EXPECT_EQ(spent[0].field_text("budget"), "60");
    EXPECT_EQ(spent[0].field_text("window_s"), "3600");

    // The one left waits while the hour's sixty sends are younger than an hour.
    send_agent_events(queue_.get(), target(1), "queued");
    EXPECT_EQ(relay_.messages.size(), 60u);
    EXPECT_EQ(cap_->count("agent events: the hour's budget holds some back"), 1u);
    // One millisecond short of the hour, so all sixty sends still count.
    clock_.advance(3'599'999ms);
    send_agent_events(queue_.get(), target(1), "tick");
    EXPECT_EQ(relay_.messages.size(), 60u);
    // As they age past the hour, slots free up for what waits.
    clock_.advance(1ms);
    send_agent_events(queue_.get(), target(1), "tick");
    EXPECT_EQ(relay_.messages.size(), 61u);
    // The sixty old sends have left the window and only the new one is remembered. The warning
    // flag is cleared with them, so a later shortage can warn again.
    EXPECT_EQ(queue_->sends.size(), 1u);
    EXPECT_FALSE(queue_->budget_warned);
    EXPECT_EQ(cap_->count("agent events: the hour's send budget is spent; the rest wait for it"), 1u);
}

TEST_F(AgentQueueDeliveryTest, AnOlderServerDropsSecureDesktopEvents) {
    record(desktop(1), 1);
    record(setting(true), 2);
    SendTarget older = target(1);
    // The event kind is judged per connection: the desktop event is removed at the send, while the
    // setting goes out as usual.
    older.server_takes_secure_desktop = false;
    send_agent_events(queue_.get(), older, "connected");
    ASSERT_EQ(relay_.messages.size(), 1u);
    EXPECT_NE(relay_.messages[0].find("pc_setting_changed"), std::string::npos);
    ASSERT_EQ(queue_->events.size(), 1u);
    // The counter for a full queue is not raised by this kind of drop.
    EXPECT_EQ(queue_->dropped, 0u);
    auto dropped = cap_->find("halvern_core::agent_events",
                              "agent events: this connection's server does not take secure_desktop_ended (an older "
                              "one); those events are dropped, not sent");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field_text("dropped"), "1");
}

TEST_F(AgentQueueRecordTest, StartEventsFromTheJudgement) {
    // Built in the run-state tests' way: a previous record that panicked.
    platform::TempDir other;
    // The temporary stream is closed at the end of this statement, so the record is complete on
    // disk before `open_run_state` reads it.
    std::ofstream(other.path() / "run_state.json")
        << R"({"v":1,"boot_id":"0f8fad5b-d9cb-469f-a165-70867728950e","pid":9,"version":"1.0.0","started_at":1699999990000,)"
           R"("alive_at":1699999995000,"exit":{"kind":"panic","at":1699999995000},)"
           R"("panic":{"place_hash":"00aa00aa00aa00aa","thread":"main","uptime_s":5}})";
    run_state::RunStateOptions opts;
    opts.clock = &clock_;
    build_info::BuildInfo build;
    build.version = "1.1.0";
    build.channel = build_info::BuildChannel::Release;
    auto state = run_state::open_run_state(other.path(), build, opts);
    record_start_events(state.get(), build, false, true, slot_);
    // The crash of the previous run comes first, then the start of this one.
    ASSERT_EQ(queue_->events.size(), 2u);
    const auto& crashed = std::get<AgentCrashed>(queue_->events[0].event.kind);
    // The crash keeps the moment of the panic from the old record, not the time of this start.
    EXPECT_EQ(queue_->events[0].event.at, 1'699'999'995'000u);
    EXPECT_EQ(crashed.place_hash, "00aa00aa00aa00aa");
    EXPECT_EQ(crashed.boot_id, kBoot);
    const auto& started = std::get<AgentStarted>(queue_->events[1].event.kind);
    // The start event carries the boot id of the new state, the crash event that of the previous
    // record.
    EXPECT_EQ(started.boot_id, state->boot_id);
    EXPECT_EQ(started.last_exit.kind, ExitKind::Panic);
    EXPECT_EQ(started.previous_record, PreviousRecordLabel::Found);
    EXPECT_TRUE(started.autostart);

    build.version = "dev build";
    // A version that does not fit stops the start event with a warning that quotes it.
    record_start_events(state.get(), build, false, true, slot_);
    auto warned = cap_->find("halvern_core::agent_events", "agent_started not recorded: this build's version does not fit the contract");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("version"), "dev build");
}

}  // namespace
}  // namespace halvern::core::agent_events::testing
