// OS-thread code uses the blocking side of the channels without Asio's
// headers: this file must compile without them.
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime/broadcast.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/watch.hpp"

#ifdef BOOST_ASIO_DETAIL_CONFIG_HPP
#error "the channel headers pulled in Asio"
#endif

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// The channel has room for one item, so the worker's second and third sends may have to wait for
// this thread to take one.
TEST(BlockingOnly, ThreadsTalkThroughEveryKindOfChannel) {
    auto [tx, rx] = channel<int>(1);
    auto [reply_tx, reply_rx] = oneshot<int>();
    Watch<int> progress(0);
    Broadcast<int> events(4);
    // Subscribed before the worker starts: a receiver gets just what is sent after it subscribed,
    // so a later one could miss the 9.
    auto ev = events.subscribe();
    std::thread worker([&, tx = std::move(tx), reply = std::move(reply_tx)]() mutable {
        for (int i = 1; i <= 3; ++i) (void)tx.blocking_send(i);
        progress.send(3);
        events.send(9);
        (void)reply.send(42);
    });
    // The only sender moved into the worker's closure, so the loop ends once that closure is
    // destroyed; 1 + 2 + 3 gives 6.
    int sum = 0;
    while (auto v = rx.blocking_recv()) sum += *v;
    EXPECT_EQ(sum, 6);
    EXPECT_EQ(reply_rx.blocking_recv(), 42);
    worker.join();
    EXPECT_EQ(progress.get(), 3);
    EXPECT_EQ(ev.blocking_recv_for(1s), 9);
}

}  // namespace
}  // namespace halvern::base::rt
