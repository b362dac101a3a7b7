/*
 * Checks which SRTCP indexes are accepted after a given history, first for a single window and
 * then for the list that holds a window per sender. In both, accepts only asks and record stores,
 * so an index counts as a replay only once it has been recorded.
 */
#include <gtest/gtest.h>

#include "media/srtp/replay_window.hpp"

namespace pelago::srtp {
namespace {

TEST(SrtcpReplayWindow, Table) {
    struct Row {
        const char* name;
        std::vector<std::uint32_t> received;
        std::uint32_t index;
        bool accepted;
    };
    // The window is 128 wide: after 200, index 73 is 127 behind and still fits, 72 does not.
    // Indexes live on a circle of 2^31, so a lead of 0x4000'0000, exactly half of it, is refused.
    const Row rows[] = {
        {"first index", {}, 77, true},
        {"same index again", {5}, 5, false},
        {"ahead", {5}, 6, true},
        {"behind, not seen", {5, 9}, 7, true},
        {"behind, seen", {5, 9}, 5, false},
        {"127 behind", {200}, 73, true},
        {"128 behind is too old", {200}, 72, false},
        {"a far jump clears the window", {1, 1000}, 999, true},
        {"after the jump the old ones are too old", {1, 1000}, 1, false},
        {"wrap: 0 follows 2^31 - 1", {0x7FFF'FFFF}, 0, true},
        {"wrap: the last before it is still a replay", {0x7FFF'FFFE, 0x7FFF'FFFF, 0}, 0x7FFF'FFFE, false},
        {"wrap: one before it, unseen", {0x7FFF'FFFE, 0}, 0x7FFF'FFFF, true},
        {"more than half the circle ahead counts as behind", {10}, 10 + 0x4000'0000, false},
        {"the E flag is not part of the index", {5}, 0x8000'0005, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SrtcpReplayWindow w;
        for (auto i : row.received) {
            ASSERT_TRUE(w.accepts(i));
            w.record(i);
        }
        EXPECT_EQ(w.accepts(row.index), row.accepted);
    }
}

TEST(SrtcpReplayList, KeepsOneWindowPerSendingSsrc) {
    SrtcpReplayList list;
    list.record(1, 50);
    EXPECT_FALSE(list.accepts(1, 50));
    EXPECT_TRUE(list.accepts(2, 50)) << "another source counts its own indexes";
    list.record(2, 3);
    EXPECT_TRUE(list.accepts(1, 51));
    EXPECT_FALSE(list.accepts(2, 3));

    // Filling the list evicts the source unused longest (1), not 2.
    list.record(2, 4);
    // With sources 1 and 2 this fills the list exactly, so nothing is evicted until 999 arrives.
    // Source 1 is asked about just before that and still goes, so asking does not count as use.
    for (Ssrc s = 100; s < 100 + SrtcpReplayList::kMaxSources - 2; ++s) list.record(s, 0);
    EXPECT_FALSE(list.accepts(1, 50));
    list.record(999, 0);
    EXPECT_TRUE(list.accepts(1, 50));
    EXPECT_FALSE(list.accepts(2, 4));
}

}  // namespace
}  // namespace pelago::srtp
