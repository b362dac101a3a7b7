#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "base/log/capture_sink.hpp"
#include "input/lib/typing_worker.hpp"

namespace halvern::input::typing_worker_tests {
namespace {

using namespace std::chrono_literals;
namespace in = protocol::input;

struct Fixture {
    base::ManualClock clock;
    platform::SimInputInjection sim;
    platform::SimCursorSystem cursor;
    platform::SimProcessQuery processes;
    platform::SimDesktopSystem desktop;
    ReportLimits limits;
    platform::SimFakerInputDevice* io = nullptr;
    std::unique_ptr<FakerInputConnection> c = [this] {
        auto device = std::make_unique<platform::SimFakerInputDevice>();
        io = device.get();
        return std::make_unique<FakerInputConnection>(std::move(device), desktop, limits);
    }();
    std::shared_ptr<SystemHeldInput> held = std::make_shared<SystemHeldInput>();
    CursorSync sync{cursor, processes, held};
    SystemInjection system{sim, clock, held, std::make_shared<RelativeCarry>(), nullptr, &sync};
    TypingWorkerParts parts{&system, &sync, &cursor, nullptr, &clock, {}, nullptr, {}};

    // Queues under the lock, then wakes as the intake does.
    struct Entry {
        protocol::InputMessage event;
        std::optional<base::Instant> not_before;
        base::Instant arrival;
    };
    void queue(std::vector<Entry> entries) {
        std::lock_guard lock(c->backend);
        const auto q = c->state.queue_changes, w = c->state.watch.changes;
        for (auto& e : entries) {
            c->state.queue.push_back(QueuedInput{std::move(e.event), e.not_before, e.arrival});
            ++c->state.queue_changes;
        }
        wake_typing_worker(*c, parts, q, w);
    }
    static in::Key key(const char* code, std::uint8_t d) { return in::Key{d, code, {}, {}, protocol::KeyOrigin::None}; }
};

TEST(TypingWorkerThread, ReplaysWhatIsQueuedAndEndsWhenNothingIs) {
    log::ScopedCapture capture;
    Fixture f;
    const auto now = f.clock.now();
    f.queue({{in::Down{0}, std::nullopt, now}, {Fixture::key("KeyA", 1), std::nullopt, now}});
    f.c->worker.join();
    EXPECT_EQ(f.io->reports.size(), 2u);
    EXPECT_FALSE(f.c->worker_running);
    EXPECT_EQ(capture->count("typing worker started"), 1u);
    EXPECT_EQ(capture->count("typing worker exits: nothing queued"), 1u);

    // A later entry: a new worker waits for its instant, and the waker's
    // signal after the clock moved lets it go.
    f.queue({{Fixture::key("KeyA", 0), f.clock.now() + 30ms, f.clock.now()}});
    {
        std::lock_guard lock(f.c->backend);
        f.clock.advance(30ms);
        ++f.c->change_counter;
    }
    f.c->changed.notify_all();
    f.c->worker.join();
    EXPECT_EQ(f.io->reports.size(), 3u);
    EXPECT_TRUE(f.c->state.queue.empty());
    EXPECT_EQ(capture->count("typing worker exits: nothing queued"), 2u);
}

TEST(TypingWorkerThread, NoChangeStartsNothingAndAFailedStartSendsTheQueueAtOnce) {
    log::ScopedCapture capture;
    Fixture f;
    int spawned = 0;
    f.parts.spawn = [&](std::string, std::function<void()>) -> std::thread {
        ++spawned;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    {
        std::lock_guard lock(f.c->backend);
        wake_typing_worker(*f.c, f.parts, f.c->state.queue_changes, f.c->state.watch.changes);
    }
    EXPECT_EQ(spawned, 0);
    const auto now = f.clock.now();
    // The release is not held back to the minimum tap while flushing.
    f.queue({{Fixture::key("KeyA", 1), std::nullopt, now}, {Fixture::key("KeyA", 0), now + 1s, now}});
    EXPECT_EQ(spawned, 1);
    EXPECT_FALSE(f.c->worker_running);
    EXPECT_EQ(capture->count("game text: the typing thread did not start"), 1u);
    auto flush = capture->find(log::Level::Warn, "game text: everything queued is sent at once, text by Unicode");
    ASSERT_EQ(flush.size(), 1u);
    EXPECT_EQ(flush[0].field_text("why"), "the typing thread did not start");
    EXPECT_EQ(flush[0].field_text("queued"), "2");
    EXPECT_TRUE(f.c->state.queue.empty());
    EXPECT_EQ(f.io->reports.size(), 2u);
    EXPECT_TRUE(f.c->state.device.held_keys.empty());
}

// A cursor whose foreground query fails the worker's pass.
struct FailingCursor final : platform::CursorSystem {
    base::Result<platform::CursorState> cursor() override { return platform::CursorState{}; }
    platform::ScreenSize screen_size() override { return {1920, 1080}; }
    base::Result<platform::PointerSettingsRead> pointer_settings() override { return platform::PointerSettingsRead{}; }
    std::optional<platform::WindowId> foreground_window() override { throw std::runtime_error("the window query broke"); }
};

TEST(TypingWorkerThread, APanicDropsTheQueueAndTheNextWakeStartsAnew) {
    log::ScopedCapture capture;
    Fixture f;
    FailingCursor failing;
    f.parts.cursor = &failing;
    const auto now = f.clock.now();
    f.queue({{in::Down{0}, std::nullopt, now}, {in::Up{0}, std::nullopt, now}});
    f.c->worker.join();
    EXPECT_EQ(capture->count("the typing worker panicked: what it had queued is dropped and held input released"), 1u);
    auto dropped = capture->find(log::Level::Debug, "game text: pending typing and the input queued behind it dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field_text("reason"), "release_all");
    EXPECT_TRUE(f.c->state.queue.empty());
    EXPECT_FALSE(f.c->worker_running);
    EXPECT_TRUE(f.io->reports.empty());

    f.parts.cursor = &f.cursor;
    f.queue({{in::Down{0}, std::nullopt, f.clock.now()}});
    f.c->worker.join();
    EXPECT_EQ(capture->count("the previous typing worker had panicked"), 1u);
    EXPECT_EQ(f.io->reports.size(), 1u);
}

}  // namespace
}  // namespace halvern::input::typing_worker_tests
