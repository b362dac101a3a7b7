#include "transport/webrtc/peer_end.hpp"

#include <gtest/gtest.h>

#include "transport/webrtc/farewell.hpp"

namespace halvern::transport::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(PeerEnd, TheLoopsErrorBecomesAnErrorEndWithItsText) {
    auto ok = end_record(PeerEnd::IceTimeout);
    EXPECT_EQ(ok.end, PeerEnd::IceTimeout);
    EXPECT_FALSE(ok.failure);
    auto failed = end_record(std::unexpected(std::string("ICE bad candidate: x")));
    EXPECT_EQ(failed.end, PeerEnd::Error);
    EXPECT_EQ(failed.failure, "ICE bad candidate: x");
    EXPECT_EQ(peer_end_word(failed.end), "peer_error");
}

TEST(PeerEnd, ANeverConnectedLineWarnsOnceIceHasBeenUpThreeSeconds) {
    base::ManualClock clock;
    const base::Instant now = clock.now();
    struct Row {
        std::optional<base::Duration> ice_up;
        std::string_view stage;
        std::optional<std::uint64_t> ice_up_ms;
        log::Level level;
    } rows[] = {
        {std::nullopt, "ice_never_connected", std::nullopt, log::Level::Info},
        {2900ms, "dtls_never_completed", 2900, log::Level::Info},
        {2999ms, "dtls_never_completed", 2999, log::Level::Info},
        {3000ms, "dtls_never_completed", 3000, log::Level::Warn},
        {-5ms, "dtls_never_completed", 0, log::Level::Info},  // a clock that reads earlier
    };
    for (const Row& row : rows) {
        auto at = row.ice_up ? std::optional<base::Instant>(now - *row.ice_up) : std::nullopt;
        auto n = never_connected(at, now);
        EXPECT_EQ(n.stage, row.stage);
        EXPECT_EQ(n.ice_up_ms, row.ice_up_ms);
        EXPECT_EQ(n.level, row.level);
    }
}

// The farewell after a close cut short: the DTLS records sent to the viewer
// after the cut, said again to that viewer alone, spaced and bounded, until
// its time is over.
struct FarewellCase : ::testing::Test {
    using Bytes = std::vector<std::uint8_t>;
    static pelago::ice::SocketAddr at(const char* text) { return *pelago::ice::SocketAddr::parse(text); }
    const pelago::ice::SocketAddr viewer = at("10.0.0.1:5000");
    const Bytes abort_record{23, 254, 253, 0, 1, 0xAB};  // application data
    const Bytes alert_record{21, 254, 253, 0, 1, 0xC1};  // an alert
    base::ManualClock clock;

    // What one datagram from `from` at `when` is answered with.
    static std::vector<std::pair<pelago::ice::SocketAddr, Bytes>> answer(Farewell& f, base::Instant when,
                                                                        const pelago::ice::SocketAddr& from) {
        f.handle_datagram(when, from);
        std::vector<std::pair<pelago::ice::SocketAddr, Bytes>> out;
        while (auto t = f.poll_transmit()) out.emplace_back(t->to, Bytes(t->bytes.begin(), t->bytes.end()));
        return out;
    }
    Farewell told(base::Instant begin) {
        Farewell f;
        f.note_sent(viewer, Bytes{0, 1, 0, 0});       // STUN: not a word of the end
        f.note_sent(viewer, Bytes{0x80, 96, 0, 1});   // RTP: neither
        f.note_sent(viewer, abort_record);
        f.note_sent(at("10.9.9.9:1"), alert_record);  // another destination
        f.note_sent(viewer, alert_record);
        f.begin(begin);
        return f;
    }
};

TEST_F(FarewellCase, TheViewerAloneIsAnsweredWithTheRecordsInTheirOrder) {
    const base::Instant t0 = clock.now();
    Farewell f = told(t0);
    const std::vector<std::pair<pelago::ice::SocketAddr, Bytes>> words{{viewer, abort_record}, {viewer, alert_record}};
    EXPECT_TRUE(answer(f, t0, at("10.0.0.1:5001")).empty());  // a stranger gets nothing
    EXPECT_EQ(answer(f, t0 + 1s, viewer), words);
    // Datagrams closer together than the spacing get one answer.
    EXPECT_TRUE(answer(f, t0 + 1s + Farewell::kAnswerSpacing - 1ms, viewer).empty());
    EXPECT_EQ(answer(f, t0 + 1s + Farewell::kAnswerSpacing, viewer), words);
    EXPECT_EQ(f.heard(), 3u);
    EXPECT_EQ(f.answers(), 2u);
    // Its time over, nothing more.
    EXPECT_EQ(f.poll_timeout(), t0 + Farewell::kAnswerFor);
    EXPECT_FALSE(f.over(t0 + Farewell::kAnswerFor - 1ms));
    EXPECT_TRUE(f.over(t0 + Farewell::kAnswerFor));
    EXPECT_TRUE(answer(f, t0 + Farewell::kAnswerFor, viewer).empty());
}

TEST_F(FarewellCase, AViewerThatKeepsSendingGetsABoundedNumberOfAnswers) {
    const base::Instant t0 = clock.now();
    Farewell f = told(t0);
    std::uint32_t answered = 0;
    for (base::Duration d{}; d < Farewell::kAnswerFor; d += 10ms) answered += answer(f, t0 + d, viewer).empty() ? 0 : 1;
    EXPECT_EQ(answered, Farewell::kMaxAnswers);
    EXPECT_EQ(f.answers(), Farewell::kMaxAnswers);
}

TEST_F(FarewellCase, WithoutWordsNothingIsAnsweredAndNothingWaits) {
    const base::Instant t0 = clock.now();
    Farewell f;
    f.note_sent(viewer, Bytes{0, 1, 0, 0});
    f.begin(t0);
    EXPECT_FALSE(f.has_words());
    EXPECT_TRUE(f.over(t0));
    EXPECT_FALSE(f.poll_timeout());
    EXPECT_TRUE(answer(f, t0, viewer).empty());
    // Only the newest records are kept, the close alert among them.
    Farewell many;
    for (int i = 0; i < 10; ++i) many.note_sent(viewer, Bytes{23, 254, 253, static_cast<std::uint8_t>(i)});
    many.note_sent(viewer, alert_record);
    many.begin(t0);
    auto said = answer(many, t0, viewer);
    ASSERT_EQ(said.size(), Farewell::kMaxRecords);
    EXPECT_EQ(said.back().second, alert_record);
    // What the stack sends once the answering began is no word of the close.
    many.note_sent(viewer, abort_record);
    EXPECT_EQ(answer(many, t0 + 1s, viewer).size(), Farewell::kMaxRecords);
}

}  // namespace
}  // namespace halvern::transport::webrtc
