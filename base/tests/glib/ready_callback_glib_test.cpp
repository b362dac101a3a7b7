// The desktop shell's main thread runs GLib's main loop: it sleeps in GLib's
// poll and must take what the agent's tasks send as soon as it comes.

#include <glib.h>

#include <gtest/gtest.h>

#include <vector>

#include "base/runtime/async.hpp"
#include "base/runtime/ready_callback.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::base::rt {
namespace {

Awaitable<void> produce(Sender<int> tx, int n) {
    for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

TEST(ReadyCallbackGlib, AMainLoopSleepingInGlibTakesEverythingATaskSends) {
    constexpr int kItems = 1000;
    GMainContext* context = g_main_context_new();
    // A guard against a hang: nothing else should wake the loop for long.
    bool gave_up = false;
    GSource* guard = g_timeout_source_new_seconds(20);
    g_source_set_callback(
        guard,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &gave_up, nullptr);
    g_source_attach(guard, context);

    Runtime runtime(RuntimeOptions{.workers = 2});
    auto [tx, rx] = channel<int>(4);
    ReadyCallback ready(rx, [context] { g_main_context_wakeup(context); });
    runtime.spawn("producer", produce(std::move(tx), kItems));

    std::vector<int> got;
    bool closed = false;
    while (!closed && !gave_up) {
        for (;;) {
            auto item = rx.try_recv();
            if (!item) {
                closed = item.error() == RecvError::closed;
                break;
            }
            got.push_back(*item);
        }
        if (!closed && ready.arm()) g_main_context_iteration(context, TRUE);  // sleeps until woken
    }
    EXPECT_FALSE(gave_up) << "the loop was not woken after " << got.size() << " items";
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);

    ready.disarm();
    g_source_destroy(guard);
    g_source_unref(guard);
    g_main_context_unref(context);
}

}  // namespace
}  // namespace halvern::base::rt
