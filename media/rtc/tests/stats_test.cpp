// The summing of receive records that share a mid and rid, and the
// session's word on a receive stream's pause.

#include "media/rtc/stats.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/rtc/media_session.hpp"

namespace pelago {
namespace {

MediaIngressStats record(std::string_view mid, std::optional<std::string_view> rid, std::uint64_t bytes) {
    MediaIngressStats s;
    s.mid = Mid::from_str(mid);
    if (rid) s.rid = Rid::from_str(*rid);
    s.bytes = bytes;
    s.packets = 1;
    return s;
}

TEST(MergeIngress, SumsOneStreamAndRefusesAnotherMidOrRid) {
    MediaIngressStats into = record("0", "h", 100);
    ASSERT_TRUE(merge_ingress(into, record("0", "h", 50)));
    EXPECT_EQ(into.bytes, 150u);
    EXPECT_EQ(into.packets, 2u);

    struct Row {
        MediaIngressStats from;
        const char* error;
    };
    const Row rows[] = {
        {record("1", "h", 7), "Cannot merge MediaIngressStats for different mids"},
        {record("0", "l", 7), "Cannot merge MediaIngressStats for different rids"},
        {record("0", std::nullopt, 7), "Cannot merge MediaIngressStats for different rids"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        MediaIngressStats from = row.from;
        auto merged = merge_ingress(into, std::move(from));
        ASSERT_FALSE(merged);
        EXPECT_EQ(merged.error(), row.error);
        EXPECT_EQ(into.bytes, 150u);  // untouched
    }
}

TEST(SessionEvents, APauseOrResumeIsToldOnceWithItsDebugLine) {
    halvern::log::ScopedCapture cap(halvern::log::Level::Debug);
    Session session;
    StreamRx* s = streams::new_stream_rx(session.rx, Instant{}, 1234, std::nullopt, MidRid{Mid::from_str("0"), std::nullopt},
                                         false);
    ASSERT_NE(s, nullptr);
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused);
        s->paused = paused;
        s->pause_changed = true;
        auto e = poll_session_event(session);
        ASSERT_TRUE(e);
        const auto* p = std::get_if<event::StreamPaused>(&*e);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ssrc, 1234u);
        EXPECT_EQ(p->paused, paused);
        const std::string line = std::string(paused ? "Paused" : "Unpaused") +
                                 " StreamRx with MidRid(Mid(0), None) and SSRC: 1234";
        EXPECT_EQ(cap->find("pelago::streams::receive", line).size(), 1u) << line;
        EXPECT_FALSE(poll_session_event(session));  // told once
    }
}

}  // namespace
}  // namespace pelago
