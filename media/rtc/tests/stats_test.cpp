// The summing of receive records that share a mid and rid, the session's
// word on a receive stream's pause, and the order of the send streams'
// requests.

#include "media/rtc/stats.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/rtc/media_session.hpp"

namespace pelago {
namespace {

// The packet count is fixed at 1, so after a merge it tells how many records went in. Leaving out
// the rid keeps `s.rid` unset, which the merge test below expects to count as different from "h".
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
    // `into` is carried from row to row and still holds the 100 + 50 bytes of the successful
    // merge, so a refusal that had added its 7 bytes would show as 157. The row is const, hence
    // the copy that can be moved from.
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
    // The stream lives in `session.rx` and the returned pointer changes it in place, which is how
    // the fields set below reach the poll.
    StreamRx* s = streams::new_stream_rx(session.rx, Instant{}, 1234, std::nullopt, MidRid{Mid::from_str("0"), std::nullopt},
                                         false);
    ASSERT_NE(s, nullptr);
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused);
        s->paused = paused;
        // The new value alone is not what the test relies on: it raises the change flag by hand as
        // well, and the second poll at the end of the pass shows that reporting the change used
        // the flag up.
        s->pause_changed = true;
        auto e = poll_session_event(session);
        ASSERT_TRUE(e);
        const auto* p = std::get_if<event::StreamPaused>(&*e);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ssrc, 1234u);
        EXPECT_EQ(p->paused, paused);
        const std::string line = std::string(paused ? "Paused" : "Unpaused") +
                                 " StreamRx with MidRid(Mid(0), None) and SSRC: 1234";
        // The capture spans both passes, so each line has to appear once over the whole test.
        // Neither text contains the other, since "Unpaused" has a small p.
        EXPECT_EQ(cap->find("pelago::streams::receive", line).size(), 1u) << line;
        EXPECT_FALSE(poll_session_event(session));  // told once
    }
}

// What the send streams ask for comes out one event at a time, each once:
// keyframe requests first, then the sender reports received, then the REMB
// estimates in the streams' order. The first stream's estimate is seen on
// the walk that stops at the second stream's keyframe request.
TEST(SessionEvents, StreamRequestsComeInTheirOrder) {
    Session session;
    halvern::base::SeededRandom random(3);
    // SSRC 10 gets mid "a" and SSRC 20 gets mid "b". Only the second is given a keyframe request,
    // so the walk has to pass the first stream to find it.
    for (const Ssrc ssrc : {Ssrc{10}, Ssrc{20}}) {
        session.streams_tx.insert_or_assign(
            ssrc, streams::new_stream_tx(ssrc, std::nullopt, Mid::from_str(ssrc == 10 ? "a" : "b"), std::nullopt, {},
                                         random));
    }
    session.streams_tx.at(10).remb_estimate = 250'000;
    session.streams_tx.at(20).remb_estimate = 400'000;
    session.streams_tx.at(20).pending_keyframe = streams::KeyframeRequestKind::Fir;
    StreamRx* rx = streams::new_stream_rx(session.rx, Instant{}, 1234, std::nullopt,
                                          MidRid{Mid::from_str("r"), std::nullopt}, false);
    ASSERT_NE(rx, nullptr);
    // The pending list names the receive stream by SSRC 1234, while the event carries its mid "r".
    // The sender info is default-filled so that the stream has a report to give.
    rx->sender_info = streams::RxSenderInfo{};
    session.sender_reports_pending.push_back(1234);

    // Turns one polled event into short text, so that kind, mid and value are compared together.
    // An event of a kind not handled here becomes "other" and fails the comparison instead of
    // being skipped.
    auto next = [&session]() -> std::string {
        auto e = poll_session_event(session);
        if (!e) return "none";
        if (const auto* k = std::get_if<event::KeyframeRequest>(&*e)) {
            return fmt::format("keyframe {} {}", k->mid.text(), k->kind == KeyframeRequestKind::Fir ? "fir" : "pli");
        }
        if (const auto* f = std::get_if<SenderFeedback>(&*e)) return fmt::format("report {}", f->mid.text());
        if (const auto* b = std::get_if<event::EgressBitrateEstimate>(&*e)) {
            if (const auto* r = std::get_if<event::EgressBitrateEstimate::Remb>(&b->value)) {
                return fmt::format("remb {} {}", r->mid.text(), r->estimate);
            }
        }
        return "other";
    };
    // The closing "none" shows that nothing is told twice: after four events the fifth poll finds
    // the requests used up.
    for (const char* want : {"keyframe b fir", "report r", "remb a 250000", "remb b 400000", "none"}) {
        EXPECT_EQ(next(), want);
    }
}

}  // namespace
}  // namespace pelago
