// Data channels: DCEP reading, the write ceiling, and what a peer that
// breaks the rules gets (its stream closed, its message dropped).

#include <gtest/gtest.h>

#include <functional>

#include "base/log/capture_sink.hpp"
#include "media/rtc/channel/dcep.hpp"
#include "media/rtc/tests/two_ends.hpp"

namespace pelago::test {
namespace {

Bytes open_message(std::uint8_t type, std::uint32_t param, std::string_view label, std::string_view protocol) {
    Bytes b = {kDcepOpen, type, 0, 0};
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<std::uint8_t>(param >> shift));
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(protocol.size()));
    b.insert(b.end(), label.begin(), label.end());
    b.insert(b.end(), protocol.begin(), protocol.end());
    return b;
}

TEST(Dcep, OpenMessagesAndTheConfigurationTheyAskFor) {
    struct Row {
        const char* name;
        Bytes bytes;
        std::optional<SctpError::Kind> error;
        ChannelConfig config;
    };
    auto with_length = [](Bytes b, std::uint8_t label_len) {
        b[9] = label_len;
        return b;
    };
    Bytes bad_utf8 = open_message(0, 0, "ab", "");
    bad_utf8[12] = 0xC3;
    bad_utf8[13] = 0x28;
    Bytes wrong_type = open_message(0, 0, "x", "");
    const Bytes empty = open_message(0, 0, "", "");
    wrong_type[0] = 2;
    const Row rows[] = {
        {"empty label and protocol", open_message(0, 0, "", ""), {}, {"", "", true, Reliability::reliable()}},
        {"eleven bytes", Bytes(empty.begin(), empty.begin() + 11),
         SctpError::Kind::DcepOpenTooSmall, {}},
        {"label runs past the end", with_length(open_message(0, 0, "12345678", ""), 10),
         SctpError::Kind::DcepOpenTooSmall, {}},
        {"not an open", wrong_type, SctpError::Kind::DcepIncorrectMessageType, {}},
        {"bad utf-8 label", bad_utf8, SctpError::Kind::DcepBadUtf8, {}},
        {"0x81: unordered, by retransmissions", open_message(0x81, 3, "input", "p"), {},
         {"input", "p", false, Reliability::max_retransmits(3)}},
        {"0x03: ordered reliable", open_message(0x03, 9, "cursor", ""), {}, {"cursor", "", true, Reliability::reliable()}},
        {"0x02: by lifetime", open_message(0x02, 1500, "l", ""), {}, {"l", "", true, Reliability::max_packet_lifetime(1500)}},
        // 70,000 ms cut to 16 bits would be 4,464 ms.
        {"lifetime past 16 bits saturates", open_message(0x02, 70'000, "l", ""), {},
         {"l", "", true, Reliability::max_packet_lifetime(65'535)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto open = parse_dcep_open(row.bytes);
        if (row.error) {
            ASSERT_FALSE(open);
            EXPECT_EQ(open.error().kind(), *row.error);
            continue;
        }
        ASSERT_TRUE(open) << open.error().debug();
        EXPECT_EQ(channel_config(*open), row.config);
        EXPECT_EQ(parse_dcep_open(write_dcep_open(row.config)).value().label, row.config.label);
    }
    EXPECT_EQ(Reliability::max_packet_lifetime(65'535).to_sctp(),
              (sctp::Reliability{sctp::ReliabilityKind::MaxLifetime, 65'535}));
}

TEST(Channels, WritesStopAtTheCeilingOverAllStreams) {
    TwoEnds t({.sctp_max_buffered = 1000});
    ASSERT_TRUE(t.bring_up());
    auto& rtc = t.rtc();
    const auto input = rtc.get_channel(*t.side.channel("input"))->stream_id();
    const auto cursor = rtc.get_channel(*t.side.channel("cursor"))->stream_id();
    t.run_for(1s);     // the DCEP acknowledgements are themselves acknowledged
    t.set_down(true);  // nothing is acknowledged: every byte stays held
    ASSERT_EQ(rtc.write_channel(input, Bytes(990, 'a')), true);
    EXPECT_EQ(rtc.find_channel(input), 990u);
    EXPECT_EQ(rtc.write_channel(cursor, Bytes(11, 'b')), false);  // the room is 10
    ASSERT_EQ(rtc.write_channel(cursor, Bytes(10, 'b')), true);
    EXPECT_EQ(rtc.write_channel(cursor, Bytes(1, 'c')), false);
    // An empty message needs no room.
    ASSERT_EQ(rtc.write_channel(cursor, Bytes{}), true);
    EXPECT_EQ(rtc.find_channel(999), 0u);
    t.set_down(false);
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return t.peer.channel("cursor")->received.size() == 2; }, 10s));
    EXPECT_EQ(t.peer.channel("cursor")->received[1].second, "");
    EXPECT_TRUE(t.side.errors.empty());
}

TEST(Channels, APeerThatBreaksTheRulesLosesItsStreamNotTheSession) {
    halvern::log::ScopedCapture capture(halvern::log::Level::Warn);
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    auto& s = t.side;
    const auto input = *s.channel("input");
    const auto cursor = *s.channel("cursor");
    const auto input_stream = t.peer.channel("input")->id;
    const auto cursor_stream = t.peer.channel("cursor")->id;

    // Binary and empty-binary messages are delivered (the latter empty).
    ASSERT_TRUE(t.peer.send_raw(t.now(), cursor_stream, sctp::kPpidBinary, {1, 2, 3}));
    ASSERT_TRUE(t.peer.send_raw(t.now(), cursor_stream, sctp::kPpidBinaryEmpty, {0}));
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return s.all<event::ChannelData>().size() == 2; }, 2s));
    EXPECT_TRUE(s.all<event::ChannelData>()[0]->binary);
    EXPECT_EQ(s.all<event::ChannelData>()[0]->data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(s.all<event::ChannelData>()[1]->binary);
    EXPECT_TRUE(s.all<event::ChannelData>()[1]->data.empty());

    // An unknown payload identifier closes its stream; the message is gone.
    ASSERT_TRUE(t.peer.send_raw(t.now(), cursor_stream, 52, bytes_of("??")));
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return !s.all<event::ChannelClose>().empty(); }, 2s));
    EXPECT_EQ(s.all<event::ChannelClose>()[0]->id, cursor);
    EXPECT_EQ(s.all<event::ChannelData>().size(), 2u);

    // A second DATA_CHANNEL_OPEN on an open stream closes it too.
    ASSERT_TRUE(t.peer.send_raw(t.now(), input_stream, sctp::kPpidDcep, write_dcep_open({"again", "", true, {}})));
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return s.all<event::ChannelClose>().size() == 2; }, 2s));
    EXPECT_EQ(s.all<event::ChannelClose>()[1]->id, input);
    EXPECT_FALSE(capture->containing("in wrong state when receiving DCEP").empty());

    // Data on a stream no channel was opened on: dropped with a line.
    ASSERT_TRUE(t.peer.send_raw(t.now(), 8, sctp::kPpidString, bytes_of("stray")));
    t.poll();
    t.run_for(200ms);
    EXPECT_EQ(s.all<event::ChannelData>().size(), 2u);
    EXPECT_FALSE(capture->containing("Drop ChannelData event for id: 8").empty());

    // A malformed open closes the stream it came on; a good one still opens.
    ASSERT_TRUE(t.peer.send_raw(t.now(), 10, sctp::kPpidDcep, Bytes{kDcepOpen, 0, 0}));
    ASSERT_TRUE(t.peer.send_raw(t.now(), 12, sctp::kPpidDcep, write_dcep_open({"late", "", false, Reliability::max_retransmits(2)})));
    t.poll();
    ASSERT_TRUE(t.run_until([&] { return s.channel("late").has_value(); }, 2s));
    EXPECT_FALSE(capture->containing("Failed to read incoming DCEP 10").empty());
    auto late = Rtc::channel_reliability(t.rtc().get_channel(*s.channel("late")));
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->first);
    EXPECT_EQ(late->second, Reliability::max_retransmits(2));
    // Channel ids are never given twice.
    EXPECT_GT(*s.channel("late"), cursor);
    EXPECT_TRUE(t.rtc().running());
    EXPECT_TRUE(s.errors.empty());
}

// The output step asks SCTP on every pass and an idle transport answers
// from a flag: whatever the owner does between two polls at the same
// instant, with no input and no timer due, must still come out at once.
TEST(Channels, AnIdleTransportGivesWhatTheOwnerDidAtTheSameInstant) {
    struct Row {
        const char* name;
        std::function<void(Rtc&, ChannelId)> act;
        bool closes;
    };
    const Row rows[] = {
        {"a write",
         [](Rtc& rtc, ChannelId id) { ASSERT_EQ(rtc.get_channel(id)->write(bytes_of("now")), true); }, false},
        {"a close", [](Rtc& rtc, ChannelId id) { rtc.channel_stream(id); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TwoEnds t;
        ASSERT_TRUE(t.bring_up());
        t.run_for(1s);  // the DCEP acknowledgements are themselves acknowledged
        Rtc& rtc = t.rtc();
        // Drained at this instant: the transport has just found nothing.
        for (;;) {
            auto out = rtc.poll_output();
            ASSERT_TRUE(out);
            if (std::holds_alternative<Timeout>(*out)) break;
        }
        row.act(rtc, *t.side.channel("input"));
        bool sent = false;
        bool closed = false;
        for (;;) {
            auto out = rtc.poll_output();
            ASSERT_TRUE(out);
            if (std::holds_alternative<Timeout>(*out)) break;
            // A DTLS record of application data: SCTP.
            if (auto* tx = std::get_if<Transmit>(&*out)) sent = sent || (!tx->contents.empty() && tx->contents[0] == 23);
            if (auto* e = std::get_if<Event>(&*out)) closed = closed || std::holds_alternative<event::ChannelClose>(*e);
        }
        EXPECT_TRUE(sent);
        EXPECT_EQ(closed, row.closes);
    }
}

}  // namespace
}  // namespace pelago::test
