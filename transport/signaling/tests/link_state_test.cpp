#include "transport/signaling/pump/link_state.hpp"

#include <gtest/gtest.h>

namespace halvern::transport::signaling {
namespace {

using namespace std::chrono_literals;

TEST(LinkState, TheLimitIsWholeMillisecondsAndTheEndIsCopiedOnceStored) {
    base::ManualClock clock;
    struct Row {
        base::Duration limit;
        std::uint64_t ms;
    } rows[] = {{1999900us, 1999}, {0s, 0}, {-1s, 0}, {90s, 90'000}};
    for (const Row& row : rows) EXPECT_EQ(new_link_state(row.limit, clock.now())->silence_limit_ms.load(), row.ms);

    auto state = new_link_state(2s, clock.now());
    EXPECT_EQ(state->started_at, clock.now());
    EXPECT_TRUE(state->live.load());
    EXPECT_EQ(read_link_state(*state), std::nullopt);
    state->heard_at(500);
    state->heard_at(200);  // never goes down
    EXPECT_EQ(state->last_heard_ms.load(), 500u);
    state->finish(LinkEnd{3s, 10, 2, PumpEnd::WsError, std::nullopt});
    EXPECT_FALSE(state->live.load());
    auto end = read_link_state(*state);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->lived, 3s);
    EXPECT_EQ(end->frames_in, 2u);
}

}  // namespace
}  // namespace halvern::transport::signaling
