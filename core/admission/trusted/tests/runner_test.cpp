// The queue's runner, its refusals and the landing of its file jobs, on a
// store over real files in a temporary folder. Without a runtime the jobs
// run in place; their reports are collected and handed back as the
// orchestrator does.
#include "core/admission/trusted/runner.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/testing/gate.hpp"
#include "core/admission/trusted/job_done.hpp"
#include "core/admission/viewer_keys/store/admission_changes.hpp"
#include "core/admission/viewer_keys/store/tree.hpp"
#include "core/admission/viewer_keys/tests/store_on_disk.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"
#include "core/state/records/journal/journal.hpp"

namespace halvern::core::trusted {
namespace {

using Code = vk::StoreRefusal::Code;
constexpr std::int64_t kNow = 10'000'000'000;

struct Reports {
    std::mutex mutex;
    std::vector<JobResult> results;
    std::vector<JobResult> take() {
        std::lock_guard lock(mutex);
        return std::exchange(results, {});
    }
};

struct World {
    vk::testing::OnDisk disk;
    TrustedState state;
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::uint64_t agent_ms = 1000;
    std::vector<std::string> published;
    journal::Journal* journal = nullptr;
    vk::ViewerKey owner = vk::testing::fresh_key();
    vk::ViewerKey shy = vk::testing::fresh_key();  // person 7's unconfirmed owner key
    vk::ViewerKey guest = vk::testing::fresh_key();
    vk::ViewerKey endorsed = vk::testing::fresh_key();  // endorsed by the guest key

    World() {
        vk::KeyList list;
        list.trusted_devices_mode = true;
        list.keys.push_back(vk::testing::listed(owner, 7));
        list.keys.push_back(vk::testing::listed(shy, 7));
        list.keys.back().unconfirmed = true;
        list.keys.push_back(vk::testing::listed(guest, 9));
        list.keys.back().role = vk::Role::Guest;
        list.keys.push_back(vk::testing::listed(endorsed, 9, vk::source::Endorse{guest.key_id, vk::testing::ground(2)}));
        list.keys.back().role = vk::Role::Guest;
        list.spent.endorse_ids.insert(vk::testing::ground(2));
        disk.seed(list);
        disk.open();
        state.store = &disk.store;
        state.agent_now = [this] { return agent_ms; };
        state.unix_now = [] { return kNow; };
        state.publish = [this](std::string_view why, std::string_view) { published.emplace_back(why); };
        state.jobs.sink = std::make_shared<JobSink>([r = reports](JobResult result) {
            std::lock_guard lock(r->mutex);
            r->results.push_back(std::move(result));
        });
    }

    // Queues the operation with a waiter and runs the queue.
    base::rt::OneshotReceiver<TrustedAnswer> ask(TrustedOp op, std::vector<vk::KeyId> keys = {}) {
        auto [tx, rx] = base::rt::oneshot<TrustedAnswer>();
        enqueue_op(state, QueuedOp{std::move(tx), std::move(keys), std::move(op), 0});
        run_trusted_op(state);
        return std::move(rx);
    }
    // Hands every report collected so far back, as the orchestrator does.
    void land_reports() {
        for (JobResult& r : reports->take()) on_file_job_done(state, std::move(r), 0, journal);
    }
    const vk::ListedKey* on_disk(const vk::ViewerKey& key) {
        static vk::KeyList read;
        read = disk.on_disk();
        for (const vk::ListedKey& k : read.keys) {
            if (k.key.key_id == key.key_id) return &k;
        }
        return nullptr;
    }
};

std::optional<TrustedAnswer> answer(base::rt::OneshotReceiver<TrustedAnswer>& rx) {
    auto got = rx.try_recv();
    if (!got) return std::nullopt;
    return *got;
}

TEST(TrustedRunner, AConfirmIsWrittenByOneJobAndAnsweredWhenItLands) {
    World w;
    log::ScopedCapture capture;
    auto rx = w.ask(op::Confirm{w.shy.key_id, w.state.epoch});
    ASSERT_TRUE(w.state.in_flight);
    EXPECT_EQ(w.state.in_flight->job, 1u);
    EXPECT_EQ(capture->count("trusted devices: no async runtime; the job runs in place"), 1u);
    // A second operation waits for the one in flight.
    auto second = w.ask(op::SetMode{false, std::nullopt});
    EXPECT_EQ(w.state.queue.size(), 1u);
    EXPECT_FALSE(answer(rx));
    w.land_reports();
    EXPECT_EQ(answer(rx), TrustedAnswer{0u});
    EXPECT_FALSE(w.on_disk(w.shy)->unconfirmed);
    EXPECT_FALSE(w.disk.store.loaded()->keys[1].unconfirmed);
    EXPECT_EQ(capture->count("trusted devices: change installed"), 1u);
    // The mode switch ran next, under the next job number.
    ASSERT_TRUE(w.state.in_flight);
    EXPECT_EQ(w.state.in_flight->job, 2u);
    w.land_reports();
    EXPECT_EQ(answer(second), TrustedAnswer{0u});
    EXPECT_FALSE(w.disk.on_disk().trusted_devices_mode);
    EXPECT_FALSE(w.state.in_flight);
}

TEST(TrustedRunner, AnInstalledRemovalAnswersItsCountAndReportsOfOtherJobsAreDropped) {
    World w;
    const std::vector<vk::KeyId> tree = {w.guest.key_id, w.endorsed.key_id};
    vk::deny_now(w.disk.store, tree);
    vk::carry_pending_removals(w.disk.store, tree, vk::origin::Pc{}, kNow);
    journal::Journal journal(std::nullopt, kNow, {});
    w.journal = &journal;
    auto rx = w.ask(op::RemoveTree{w.guest.key_id}, tree);
    ASSERT_TRUE(w.state.in_flight);
    EXPECT_EQ(w.state.in_flight->leaving.size(), 2u);
    log::ScopedCapture capture;
    on_file_job_done(w.state, JobResult{w.state.in_flight->job + 1, JobResult::Slow{}}, 0, nullptr);
    EXPECT_EQ(capture->count("trusted devices: a result for a job that is not the one in flight; dropped"), 1u);
    EXPECT_TRUE(w.state.in_flight);
    w.land_reports();
    EXPECT_EQ(answer(rx), TrustedAnswer{2u});
    EXPECT_EQ(w.on_disk(w.guest), nullptr);
    EXPECT_EQ(w.disk.on_disk().tombstones.size(), 2u);
    EXPECT_EQ(w.published.back(), "remove_tree");
    // Each key that left is journaled as untrusted, with its person.
    const auto entries = journal.lock().state().entries;
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.kind, journal::EntryKind::DeviceUntrusted);
        EXPECT_EQ(e.user, 9);
    }
}

TEST(TrustedRunner, ASlowJobAnswersSlowOnceAndItsLateLandingFindsNobody) {
    World w;
    w.state.admissions.emplace(4, vk::admission_change::Notes{});
    vk::note_person_removed(w.disk.store, 9, "test");  // memory the file lacks
    enqueue_op(w.state, QueuedOp{std::nullopt, {}, op::Admission{"admit_notes", 4}, 0});
    auto rx = w.ask(op::Confirm{w.shy.key_id, w.state.epoch});
    ASSERT_TRUE(w.state.in_flight);
    const std::uint64_t job = w.state.in_flight->job;
    auto reports = w.reports->take();
    ASSERT_EQ(reports.size(), 1u);
    on_file_job_done(w.state, JobResult{job, JobResult::Slow{}}, 0, nullptr);
    ASSERT_EQ(w.state.ended_admissions.size(), 1u);
    EXPECT_TRUE(w.state.ended_admissions[0].still_in_flight);
    EXPECT_EQ(w.state.ended_admissions[0].refusal->code, Code::Write);
    EXPECT_TRUE(w.state.in_flight);  // the job goes on
    log::ScopedCapture capture;
    on_file_job_done(w.state, std::move(reports[0]), 0, nullptr);
    ASSERT_EQ(w.state.ended_admissions.size(), 2u);
    EXPECT_FALSE(w.state.ended_admissions[1].refusal);
    EXPECT_FALSE(w.state.admissions.contains(4));
    // The confirm behind it ran and landed too.
    w.land_reports();
    EXPECT_EQ(answer(rx), TrustedAnswer{0u});
}

TEST(TrustedRefusals, RetriesParkingAndUndenyByKind) {
    World w;
    const vk::StoreRefusal busy = vk::StoreRefusal::of(Code::Busy);
    // A confirm tried three times in all, then dropped with write_failed.
    auto [tx, rx] = base::rt::oneshot<TrustedAnswer>();
    handle_refusal(w.state, QueuedOp{std::move(tx), {}, op::Confirm{w.shy.key_id, 1}, 0}, busy);
    ASSERT_EQ(w.state.queue.size(), 1u);
    EXPECT_EQ(w.state.queue[0].attempt, 1u);
    QueuedOp again = std::move(w.state.queue[0]);
    w.state.queue.clear();
    handle_refusal(w.state, std::move(again), busy);
    EXPECT_EQ(w.state.queue[0].attempt, 2u);
    again = std::move(w.state.queue[0]);
    w.state.queue.clear();
    handle_refusal(w.state, std::move(again), busy);
    EXPECT_TRUE(w.state.queue.empty());
    EXPECT_EQ(answer(rx), TrustedAnswer(std::unexpected(TrustedRefusal::WriteFailed)));
    // A removal whose tries are used up is parked with its keys denied.
    vk::deny_now(w.disk.store, {w.guest.key_id});
    handle_refusal(w.state, QueuedOp{std::nullopt, {w.guest.key_id}, op::RemoveKey{w.guest.key_id}, 2}, busy);
    ASSERT_EQ(w.state.parked.size(), 1u);
    EXPECT_EQ(w.state.parked[0].attempt, 0u);
    EXPECT_EQ(w.state.parked_since, 1000u);
    w.agent_ms = 5000;
    handle_refusal(w.state, QueuedOp{std::nullopt, {}, op::RemoveKey{w.endorsed.key_id}, 2}, busy);
    EXPECT_EQ(w.state.parked_since, 1000u);  // parking a second leaves the time
    EXPECT_TRUE(vk::is_denied(w.disk.store, w.guest.key_id));
    // A removal refused for good is undenied, except a key another waiting
    // removal takes.
    vk::deny_now(w.disk.store, {w.owner.key_id});
    log::ScopedCapture capture;
    handle_refusal(w.state, QueuedOp{std::nullopt, {w.owner.key_id, w.guest.key_id}, op::RemoveTree{w.owner.key_id}, 0},
                   vk::StoreRefusal::of(Code::NotFound));
    EXPECT_FALSE(vk::is_denied(w.disk.store, w.owner.key_id));
    EXPECT_TRUE(vk::is_denied(w.disk.store, w.guest.key_id));
    EXPECT_EQ(capture->count("trusted devices: undeny skips keys another waiting removal takes"), 1u);
    // An admission's change ends with its refusal, nothing answered.
    w.state.admissions.emplace(3, vk::admission_change::Notes{});
    handle_refusal(w.state, QueuedOp{std::nullopt, {}, op::Admission{"admit_notes", 3}, 0},
                   vk::StoreRefusal::of(Code::AlreadyActive));
    ASSERT_EQ(w.state.ended_admissions.size(), 1u);
    EXPECT_EQ(w.state.ended_admissions[0].refusal->code, Code::AlreadyActive);
    // stale_base reads the list again before the retried operation.
    handle_refusal(w.state, QueuedOp{std::nullopt, {}, op::SetMode{false, std::nullopt}, 0},
                   vk::StoreRefusal::of(Code::StaleBase));
    EXPECT_TRUE(w.state.reopen_first);
    w.state.parked.clear();
    run_trusted_op(w.state);
    ASSERT_TRUE(w.state.in_flight);
    EXPECT_EQ(w.state.in_flight->kind, InFlight::Kind::Reopen);
    EXPECT_EQ(w.state.queue.size(), 1u);
}

TEST(TrustedRunner, TheTurnsGuardsAnswerAtOnce) {
    World w;
    w.state.live = 1;
    auto confirm = w.ask(op::Confirm{w.shy.key_id, w.state.epoch});
    EXPECT_EQ(answer(confirm), TrustedAnswer(std::unexpected(TrustedRefusal::Session)));
    w.state.live = 0;
    auto restore = w.ask(op::Restore{w.state.epoch});
    EXPECT_EQ(answer(restore), TrustedAnswer(std::unexpected(TrustedRefusal::Refused)));  // the list is healthy
    auto listed = w.ask(op::AttemptAllow{w.guest.key_id, 9, w.state.epoch - 1, false, vk::Role::Guest});
    EXPECT_EQ(answer(listed), TrustedAnswer(std::unexpected(TrustedRefusal::Added)));
    // A key's removal that landed meanwhile: nothing to write, done with 1.
    auto removal = w.ask(op::RemoveKey{w.guest.key_id, vk::RemovalBy::Pc});
    EXPECT_EQ(answer(removal), TrustedAnswer{1u});
    EXPECT_FALSE(w.state.in_flight);
}

TEST(TrustedJobDone, ADamagedListAnswersTheWaitingChangesAndKeepsTheRepairs) {
    World w;
    // The file turns unreadable; the owner's reopen reads it so.
    vk::testing::put(w.disk.list_path, "{not json");
    auto reopen = w.ask(op::Reopen{});
    ASSERT_TRUE(w.state.in_flight);
    auto waiting = w.ask(op::SetMode{false, std::nullopt});
    w.state.admissions.emplace(8, vk::admission_change::Notes{});
    enqueue_op(w.state, QueuedOp{std::nullopt, {}, op::Admission{"admit_notes", 8}, 0});
    auto reset = w.ask(op::Reset{});
    log::ScopedCapture capture;
    w.land_reports();
    EXPECT_EQ(w.disk.store.loaded(), nullptr);
    EXPECT_EQ(answer(reopen), TrustedAnswer{0u});
    EXPECT_EQ(answer(waiting), TrustedAnswer(std::unexpected(TrustedRefusal::Damaged)));
    ASSERT_EQ(w.state.ended_admissions.size(), 1u);
    EXPECT_EQ(w.state.ended_admissions[0].refusal->code, Code::Damaged);
    EXPECT_EQ(capture->count("trusted devices: the list is damaged: the waiting changes are answered damaged and "
                             "dropped (nothing replays after the repair)"),
              1u);
    // The repair was kept and ran: it mends the damaged list.
    w.land_reports();
    EXPECT_EQ(answer(reset), TrustedAnswer{0u});
    EXPECT_NE(w.disk.store.loaded(), nullptr);
}

TEST(TrustedJobDone, AStaleReReadIsNotTakenAndItsOperationWaitsForTheNext) {
    World w;
    auto reopen = w.ask(op::Reopen{});
    ASSERT_TRUE(w.state.in_flight);
    auto reports = w.reports->take();
    ASSERT_EQ(reports.size(), 1u);
    w.disk.store.revision += 1;  // the store moved on while the job read
    log::ScopedCapture capture;
    on_file_job_done(w.state, std::move(reports[0]), 0, nullptr);
    EXPECT_EQ(capture->count("viewer keys: a reopen's load is stale or not this store's; not taken, load again"), 1u);
    EXPECT_FALSE(answer(reopen));
    // The next pass read the list again first, and the reopen runs after it.
    ASSERT_TRUE(w.state.in_flight);
    EXPECT_FALSE(w.state.in_flight->op);
    EXPECT_EQ(w.state.queue.size(), 1u);
    w.land_reports();
    w.land_reports();
    EXPECT_EQ(answer(reopen), TrustedAnswer{0u});
}

TEST(TrustedJobDone, AnAdmissionsKeyRemovedDuringItsWriteIsRefusedAfterIt) {
    World w;
    vk::ViewerKey phone = vk::testing::fresh_key();
    vk::admission_change::Add add{vk::NewKey{phone, "browser", "linux", std::nullopt},
                                  vk::add_ground::Endorse{w.guest.key_id, vk::testing::ground(5), kNow}};
    w.state.admissions.emplace(11, add);
    enqueue_op(w.state, QueuedOp{std::nullopt, {}, op::Admission{"admit_add", 11}, 0});
    run_trusted_op(w.state);
    ASSERT_TRUE(w.state.in_flight) << "the endorse add was not staged";
    // Its endorser's removal is decided while the write runs.
    vk::deny_now(w.disk.store, {phone.key_id});
    w.land_reports();
    ASSERT_FALSE(w.state.ended_admissions.empty());
    const AdmissionResult& r = w.state.ended_admissions.front();
    EXPECT_EQ(r.ticket, 11u);
    ASSERT_TRUE(r.refusal);
    EXPECT_EQ(r.refusal->code, Code::Removed);
}

// A grant is signed over the PC's grant token; a removal that replaces the
// token while the grant's add is being written makes the landed key stale:
// refused grant_stale, denied at once, and its removal joins a queued
// removal of the same guest or is queued of its own.
TEST(TrustedJobDone, AGrantWhoseTokenWasReplacedDuringItsWriteIsRefusedAndDenied) {
    struct Row {
        const char* what;
        bool token_replaced;
        bool guest_removal_waits;
    };
    for (const Row r : {Row{"the token unchanged", false, false}, Row{"the token replaced", true, false},
                        Row{"replaced while the guest's removal waits", true, true}}) {
        SCOPED_TRACE(r.what);
        World w;
        const vk::ViewerKey phone = vk::testing::fresh_key();
        const vk::GroundId inv = vk::testing::ground(7);
        vk::admission_change::Add add{
            vk::NewKey{phone, "browser", "linux", std::nullopt},
            vk::add_ground::Grant{w.owner.key_id, vk::testing::ground(6), inv,
                                  vk::add_ground::InvitationSeen{inv, w.owner.key_id},
                                  vk::Person{20, "Zed", std::nullopt}, std::nullopt}};
        w.state.admissions.emplace(12, add);
        enqueue_op(w.state, QueuedOp{std::nullopt, {}, op::Admission{"admit_add", 12}, 0});
        run_trusted_op(w.state);
        ASSERT_TRUE(w.state.in_flight) << "the grant's add was not staged";
        if (r.guest_removal_waits) enqueue_op(w.state, QueuedOp{std::nullopt, {}, op::RemoveGuest{20, true}, 0});
        if (r.token_replaced) vk::replace_grant_token(w.disk.store, "a removal at the PC");
        log::ScopedCapture capture;
        w.land_reports();
        ASSERT_FALSE(w.state.ended_admissions.empty());
        const AdmissionResult& result = w.state.ended_admissions.front();
        EXPECT_EQ(result.ticket, 12u);
        ASSERT_TRUE(result.added);
        EXPECT_EQ(result.added->user_id, 20);
        if (!r.token_replaced) {
            EXPECT_FALSE(result.refusal);
            EXPECT_FALSE(vk::is_denied(w.disk.store, phone.key_id));
            EXPECT_NE(w.on_disk(phone), nullptr);
            continue;
        }
        ASSERT_TRUE(result.refusal);
        EXPECT_EQ(result.refusal->code, Code::GrantStale);
        EXPECT_TRUE(vk::is_denied(w.disk.store, phone.key_id));
        const auto line = capture->find(kTrustedTarget,
                                        "trusted devices: an admission's grant landed after a removal replaced its "
                                        "grant token; denied at once, its removal follows (server)");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].field_text("joined_untrust"), r.guest_removal_waits ? "true" : "false");
        if (r.guest_removal_waits) {
            // The removal took the key and went on at once.
            ASSERT_TRUE(w.state.in_flight && w.state.in_flight->op);
            ASSERT_TRUE(std::holds_alternative<op::RemoveGuest>(w.state.in_flight->op->op));
            EXPECT_EQ(w.state.in_flight->op->keys, (std::vector<vk::KeyId>{phone.key_id}));
        }
    }
}

// The owner's «Разрешить» on a viewer's attempt at the PC: once its write
// lands, the journal tells of the device added, with its person and device.
TEST(TrustedJobDone, AnAllowedAttemptIsJournaledAsADeviceAdded) {
    World w;
    const vk::Attempt attempt = vk::testing::attempt_of(9, vk::testing::fresh_key(), kNow - 1000, "phone", "android");
    w.disk.store.loaded()->notes.attempts.push_back(attempt);
    journal::Journal journal(std::nullopt, kNow, {});
    w.journal = &journal;
    auto rx = w.ask(op::AttemptAllow{attempt.key.key_id, 9, w.state.epoch, false, vk::Role::Guest});
    w.land_reports();
    EXPECT_EQ(answer(rx), TrustedAnswer{0u});
    const vk::ListedKey* listed = w.on_disk(attempt.key);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->role, vk::Role::Guest);
    EXPECT_FALSE(listed->unconfirmed);
    const auto entries = journal.lock().state().entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, journal::EntryKind::DeviceAdded);
    EXPECT_EQ(entries[0].user, 9);
    EXPECT_EQ(entries[0].username, "ann");
    EXPECT_EQ(entries[0].trusted_device, (journal::TrustedDevice{"phone", "android", "pair"}));
}

// The watch over a job on the blocking pool, on a manual clock.
TEST(TrustedWatch, SlowThenTheLateResultOrOneResultInTime) {
    base::rt::ManualRuntime rt;
    auto reports = std::make_shared<Reports>();
    auto sink = std::make_shared<JobSink>([reports](JobResult r) {
        std::lock_guard lock(reports->mutex);
        reports->results.push_back(std::move(r));
    });
    auto kinds = [&] {
        std::vector<std::string> out;
        for (const JobResult& r : reports->take()) out.emplace_back(r.kind_name());
        return out;
    };
    // The pool's threads answer in real time: wait for them (bounded).
    auto wait_for = [&](std::size_t n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            {
                std::lock_guard lock(reports->mutex);
                if (reports->results.size() >= n) return;
            }
            rt.run_until_idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // In time: one report.
    rt.spawn("watch", watch_file_job([] { return JobResult::Outcome{JobResult::Lost{"x"}}; }, rt.blocking(), rt.timers(),
                                     std::chrono::milliseconds(2000), sink, 1));
    wait_for(1);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"trusted_lost"}));
    // Past the limit: slow, then the final report when the job ends.
    base::testing::Gate gate;
    rt.spawn("watch", watch_file_job(
                          [&gate] {
                              gate.wait();
                              return JobResult::Outcome{JobResult::Written{}};
                          },
                          rt.blocking(), rt.timers(), std::chrono::milliseconds(2000), sink, 2));
    rt.run_until_idle();
    rt.advance(std::chrono::milliseconds(1999));
    EXPECT_TRUE(kinds().empty());
    rt.advance(std::chrono::milliseconds(1));
    wait_for(1);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"trusted_slow"}));
    gate.open();
    wait_for(1);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"trusted_written"}));
    // A job that throws after its limit: slow, then lost.
    base::testing::Gate late;
    rt.spawn("watch", watch_file_job(
                          [&late]() -> JobResult::Outcome {
                              late.wait();
                              throw std::runtime_error("disk gone");
                          },
                          rt.blocking(), rt.timers(), std::chrono::milliseconds(2000), sink, 3));
    rt.run_until_idle();
    rt.advance(std::chrono::milliseconds(2000));
    wait_for(1);
    late.open();
    wait_for(2);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"trusted_slow", "trusted_lost"}));
}

}  // namespace
}  // namespace halvern::core::trusted

namespace halvern::core::trusted {
namespace {

// A key removed at the PC while the file turns damaged stays refused through
// the repair, and the repaired list's next write makes it a tombstone.
TEST(TrustedJobDone, ARemovalSurvivesTheDamageAndTheRestore) {
    World w;
    w.disk.seed(w.disk.on_disk());  // the backup now holds the list too
    w.disk.open();
    auto removed = vk::remove_key_at_pc(w.disk.store, w.endorsed.key_id, kNow);
    ASSERT_TRUE(removed);
    vk::testing::put(w.disk.list_path, "{not json");
    auto removal = w.ask(op::RemoveTree{w.endorsed.key_id}, *removed);
    w.land_reports();
    EXPECT_EQ(w.disk.store.loaded(), nullptr);
    EXPECT_EQ(answer(removal), TrustedAnswer(std::unexpected(TrustedRefusal::Damaged)));
    EXPECT_TRUE(vk::is_denied(w.disk.store, w.endorsed.key_id));
    // The owner restores the backup, which still lists the key.
    auto restore = w.ask(op::Restore{w.state.epoch});
    for (int i = 0; i < 4 && (w.state.in_flight || !w.reports->results.empty()); ++i) w.land_reports();
    EXPECT_EQ(answer(restore), TrustedAnswer{0u});
    ASSERT_NE(w.disk.store.loaded(), nullptr);
    // Refused all along: denied until its removal landed, a tombstone after.
    EXPECT_TRUE(std::holds_alternative<vk::KeyLookup::Removed>(vk::lookup_key(w.disk.store, w.endorsed).answer));
    EXPECT_EQ(w.on_disk(w.endorsed), nullptr);
    const auto tombstones = w.disk.on_disk().tombstones;
    EXPECT_TRUE(std::ranges::any_of(tombstones, [&](const vk::RemovedKey& t) { return t.key.key_id == w.endorsed.key_id; }));
}

}  // namespace
}  // namespace halvern::core::trusted
