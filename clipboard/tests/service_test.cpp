#include "clipboard/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log/capture_sink.hpp"
#include "base/testing/eventually.hpp"

namespace halvern::clipboard {
namespace {

using base::testing::eventually;
using Content = ClipboardContent;

struct Service : ::testing::Test {
    base::ManualClock clock;
    base::rt::ManualTimers timers{clock};
    std::shared_ptr<platform::SimClipboard> sim = std::make_shared<platform::SimClipboard>();
    std::atomic<int> starts{0};
    log::ScopedCapture logs;

    base::ThreadStarter counting_starter() {
        return [this](std::string name, std::function<void()> body) {
            ++starts;
            return base::detached_thread_starter()(std::move(name), std::move(body));
        };
    }
    ClipboardThreadService service{sim, timers, counting_starter()};

    void TearDown() override {
        // Lets the thread of a started service end before the sim goes.
        if (starts > 0 && logs->count("clipboard: listening for changes (a message-only window in the listener list)") > 0 &&
            logs->count("clipboard: the listener's message loop ended; changes are no longer heard") == 0) {
            sim->hold_messages(false);
            sim->end_loop(0);
            EXPECT_TRUE(eventually([&] {
                return logs->count("clipboard: the listener's message loop ended; changes are no longer heard") == 1;
            }));
        }
    }

    std::size_t changes_logged() { return logs->count("clipboard: changed"); }
};

TEST_F(Service, ConcurrentFirstCallsShareOneStart) {
    std::optional<std::expected<ChangeReceiver, std::string>> a, b;
    std::thread ta([&] { a = service.subscribe_changes(); });
    std::thread tb([&] { b = service.subscribe_changes(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(*a);
    ASSERT_TRUE(*b);
    EXPECT_EQ(starts, 1);
    sim->put_by_other(std::u16string(u"x\0", 2));
    std::uint32_t seq = sim->sequence_number();
    EXPECT_EQ((**a).blocking_recv(), seq);
    EXPECT_EQ((**b).blocking_recv(), seq);
    auto info = logs->find(log::Level::Info, "clipboard: listening for changes (a message-only window in the listener list)");
    EXPECT_EQ(info.size(), 1u);
}

TEST_F(Service, ChangesFollowBroadcastRules) {
    // Unheard change: logged with no receivers, never seen later.
    ASSERT_TRUE(service.read_text());
    sim->put_formats_by_other(1);
    ASSERT_TRUE(eventually([&] { return changes_logged() == 1; }));
    EXPECT_EQ(log::field_text(logs->find(log::Level::Trace, "clipboard: changed")[0].fields.at(1).value), "0");

    auto rx = service.subscribe_changes();
    ASSERT_TRUE(rx);
    std::uint32_t first = sim->sequence_number() + 1;
    // One at a time: the thread reads the counter when it handles a change.
    for (std::size_t i = 0; i < 20; ++i) {
        sim->put_formats_by_other(1);
        ASSERT_TRUE(eventually([&] { return changes_logged() == i + 2; }));
    }
    auto lagged = rx->try_recv();
    ASSERT_FALSE(lagged);
    EXPECT_EQ(lagged.error(), (base::rt::BroadcastRecvError{base::rt::RecvError::lagged, 4}));
    for (std::uint32_t i = 4; i < 20; ++i) EXPECT_EQ(rx->try_recv(), first + i);
    EXPECT_EQ(rx->try_recv().error().why, base::rt::RecvError::empty);
}

TEST_F(Service, WritesAndReadsThroughTheThread) {
    auto seq = service.write_text("caf\u00e9\nline");
    ASSERT_TRUE(seq);
    EXPECT_EQ(*seq, sim->sequence_number());
    EXPECT_EQ(sim->text(), std::u16string(u"caf\u00e9\nline\0", 10));  // no line-end conversion here
    auto read = service.read_text();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (Content{Content::Text{"caf\u00e9\nline"}}));

    ASSERT_TRUE(service.write_text(""));
    EXPECT_EQ(sim->text(), std::u16string(1, u'\0'));
}

TEST_F(Service, OneWakeServesEveryQueuedRequestInOrder) {
    ASSERT_TRUE(service.read_text());
    sim->set_faults({.post_wake = "Invalid window handle. (0x80070578)"});
    auto unwoken = service.write_text("queued");
    ASSERT_FALSE(unwoken);
    EXPECT_EQ(unwoken.error().text(), "the clipboard thread was not woken: Invalid window handle. (0x80070578)");
    sim->set_faults({});
    // The write still queued is served first, under the read's wake-up.
    auto read = service.read_text();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (Content{Content::Text{"queued"}}));
}

TEST_F(Service, ALateRequestIsSkippedNotPerformed) {
    sim->put_by_other(std::u16string(u"pc\0", 3));
    ASSERT_TRUE(service.read_text());
    // Once the read is answered the thread still looks for more requests
    // before it waits for a message; only a parked thread makes the write late.
    ASSERT_TRUE(sim->wait_idle());
    sim->hold_messages(true);
    std::optional<std::expected<std::uint32_t, ClipboardError>> late;
    std::thread writer([&] { late = service.write_text("viewer"); });
    ASSERT_TRUE(timers.wait_armed(1));
    timers.advance(kAnswerDeadline);
    writer.join();
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().text(), "the clipboard thread did not answer within 5 s: timed out waiting on channel");

    sim->hold_messages(false);
    auto read = service.read_text();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (Content{Content::Text{"pc"}}));
    EXPECT_EQ(sim->text(), std::u16string(u"pc\0", 3));
    EXPECT_EQ(logs->find(log::Level::Debug, "clipboard: a request whose caller stopped waiting is skipped").size(), 1u);
}

TEST_F(Service, AnEndedLoopClosesChangesAndLaterCallsSayStopped) {
    auto rx = service.subscribe_changes();
    ASSERT_TRUE(rx);
    sim->end_loop(-1);
    auto got = rx->blocking_recv();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().why, base::rt::RecvError::closed);
    auto ended = logs->find(log::Level::Warn, "clipboard: the listener's message loop ended; changes are no longer heard");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(log::field_text(ended[0].fields.at(0).value), "-1");
    for (auto e : {service.read_text().error(), service.write_text("x").error()}) {
        EXPECT_EQ(e.text(), "the clipboard thread has stopped");
    }
    EXPECT_EQ(starts, 1);
}

struct StartFailure : ::testing::Test {
    base::ManualClock clock;
    base::rt::ManualTimers timers{clock};
    std::shared_ptr<platform::SimClipboard> sim = std::make_shared<platform::SimClipboard>();
    log::ScopedCapture logs;
};

TEST_F(StartFailure, EveryLaterCallAnswersTheSameTextWithoutAnotherStart) {
    struct Case {
        const char* name;
        platform::SimClipboard::Faults faults;
        std::string want;
        std::string line;
    };
    const Case cases[] = {
        {"window", {.create_window = "Out of memory. (0x8007000E)"}, "no window for the listener: Out of memory. (0x8007000E)",
         "clipboard: not listening: no window for the listener: Out of memory. (0x8007000E)"},
        {"listener", {.add_listener = "Access is denied. (0x80070005)"},
         "not added to the clipboard listener list: Access is denied. (0x80070005)",
         "clipboard: not listening: not added to the clipboard listener list: Access is denied. (0x80070005)"},
    };
    for (const auto& c : cases) {
        sim->set_faults(c.faults);
        int starts = 0;
        ClipboardThreadService service(sim, timers, [&](std::string name, std::function<void()> body) {
            ++starts;
            return base::detached_thread_starter()(std::move(name), std::move(body));
        });
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(service.subscribe_changes().error(), c.want) << c.name;
            EXPECT_EQ(service.read_text().error().text(), c.want) << c.name;
            EXPECT_EQ(service.write_text("x").error().text(), c.want) << c.name;
        }
        EXPECT_EQ(starts, 1) << c.name;
        EXPECT_EQ(logs->find(log::Level::Warn, c.line).size(), 1u) << c.name;
    }
}

TEST_F(StartFailure, NoThreadOrNoReport) {
    ClipboardThreadService refused(sim, timers, [](std::string, std::function<void()>) -> base::Result<void> {
        return std::unexpected(base::Error("Resource temporarily unavailable"));
    });
    EXPECT_EQ(refused.read_text().error().text(), "the clipboard thread did not start: Resource temporarily unavailable");

    // A thread that ends without a report.
    ClipboardThreadService dropped(sim, timers, [](std::string, std::function<void()>) -> base::Result<void> { return {}; });
    EXPECT_EQ(dropped.subscribe_changes().error(),
              "the clipboard thread did not say it started: channel is empty and sending half is closed");

    // A thread that never reports in time.
    std::function<void()> parked;
    ClipboardThreadService silent(sim, timers, [&](std::string, std::function<void()> body) -> base::Result<void> {
        parked = std::move(body);
        return {};
    });
    std::optional<std::expected<ChangeReceiver, std::string>> got;
    std::thread caller([&] { got = silent.subscribe_changes(); });
    ASSERT_TRUE(timers.wait_armed(1));
    timers.advance(kStartDeadline);
    caller.join();
    EXPECT_EQ(got->error(), "the clipboard thread did not say it started: timed out waiting on channel");
    EXPECT_EQ(logs->count("clipboard: the clipboard thread did not say it started: timed out waiting on channel"), 1u);
}

}  // namespace
}  // namespace halvern::clipboard
