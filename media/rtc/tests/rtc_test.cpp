// The session object on its own and against the peer: classification of
// datagrams, the timer step's guard, the closed state, the path rule, the
// close step, DTLS keying halves, event order and the send estimate.

#include <gtest/gtest.h>

#include <cmath>

#include "media/rtc/tests/two_ends.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/srtp/profile.hpp"

namespace pelago::test {
namespace {

// A bare 20-byte STUN header: two type bytes, a zero length for no attributes, the fixed magic
// cookie, and a transaction id of twelve 7s.
Bytes stun_header(std::uint8_t b0, std::uint8_t b1) {
    Bytes b = {b0, b1, 0, 0, 0x21, 0x12, 0xA4, 0x42};
    b.resize(20, 7);
    return b;
}

TEST(NewReceive, ClassifiesByTheFirstBytes) {
    // The first four enumerators stand in the order of the alternatives in the received contents,
    // because the default branch below compares the enumerator with the variant index. A new kind
    // of datagram has to keep the two in step.
    enum class K { Stun, Dtls, Rtp, Rtcp, Unknown, Empty, StunError };
    struct Row {
        const char* name;
        Bytes bytes;
        K kind;
    };
    auto with = [](std::initializer_list<std::uint8_t> head, std::size_t n) {
        Bytes b(head);
        b.resize(n, 0);
        return b;
    };
    // Many rows sit on either side of a border. First bytes 20 and 63 are DTLS while 19 and 64 are
    // not. 0xDF in the second byte is RTCP, while 0xE0 is the marker bit plus type 96. A STUN-like
    // datagram of 19 bytes is shorter than the header and counts as unknown, whereas 20 bytes
    // without the cookie get as far as a STUN error.
    const Row rows[] = {
        {"empty", {}, K::Empty},
        {"binding request", stun_header(0x00, 0x01), K::Stun},
        {"binding success", stun_header(0x01, 0x01), K::Stun},
        {"stun-like, no cookie", with({0x00, 0x01}, 20), K::StunError},
        {"stun-like, 19 bytes", with({0x00, 0x01}, 19), K::Unknown},
        {"first byte 19", with({19}, 30), K::Unknown},
        {"first byte 20", with({20}, 30), K::Dtls},
        {"first byte 63", with({63}, 30), K::Dtls},
        {"first byte 64", with({64}, 30), K::Unknown},
        {"sender report 0xC8", with({0x80, 0xC8}, 28), K::Rtcp},
        {"payload type 96", with({0x80, 0x60}, 12), K::Rtp},
        {"marker and 96", with({0x80, 0xE0}, 12), K::Rtp},
        {"0xDF is RTCP", with({0x80, 0xDF}, 12), K::Rtcp},
        {"payload type 63", with({0x80, 0x3F}, 12), K::Rtp},
        {"version 3", with({0xC0, 0x60}, 12), K::Unknown},
        {"two bytes of RTP", with({0x80, 0x60}, 2), K::Unknown},
    };
    const auto a = addr("10.0.0.1:1"), b = addr("10.0.0.2:2");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = new_receive(Protocol::Udp, a, b, row.bytes);
        switch (row.kind) {
            case K::Empty:
            // Both failures are Io errors, so only the text tells an empty datagram from one that
            // nothing recognises.
            case K::Unknown:
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), RtcError::Kind::Io);
                EXPECT_EQ(r.error().text(), row.kind == K::Empty ? "Empty datagram" : "Unknown datagram");
                break;
            case K::StunError:
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind(), RtcError::Kind::Net);
                break;
            default:
                ASSERT_TRUE(r) << r.error().text();
                EXPECT_EQ(r->contents.index(), static_cast<std::size_t>(row.kind));
                EXPECT_EQ(r->source, a);
                EXPECT_EQ(r->destination, b);
        }
    }
}

// One Rtc with no peer, on a clock that moves only when a test moves it. The usual round is to
// feed it through `advance` or handle_input and then call `drain`. The constructor installs a
// shared certificate, so these tests do not depend on generating one.
struct Alone {
    explicit Alone(RtcConfig config = {}) {
        config.set_dtls_cert(shared_cert(0));
        rtc.emplace(Rtc::make(config, clock, random).value());
    }
    struct Drained {
        std::vector<Transmit> sent;
        std::vector<Event> events;
        Instant timeout{};
    };
    // Polls until the Rtc answers with a Timeout, which means it has nothing more to hand out for
    // now. That time is kept for the caller. On an error the failure is recorded and whatever was
    // collected so far is returned, with `timeout` still at its default.
    Drained drain() {
        Drained d;
        for (;;) {
            auto out = rtc->poll_output();
            EXPECT_TRUE(out) << out.error().text();
            if (!out) return d;
            if (auto* t = std::get_if<Transmit>(&*out)) {
                d.sent.push_back(std::move(*t));
            } else if (auto* e = std::get_if<Event>(&*out)) {
                d.events.push_back(std::move(*e));
            } else {
                d.timeout = std::get<Timeout>(*out).at;
                return d;
            }
        }
    }
    void advance(Duration by) {
        // The clock moves first, so that the time passed in and the time the Rtc can read from its
        // clock agree.
        clock.advance(by);
        ASSERT_TRUE(rtc->handle_input(Timeout{clock.now()}));
    }
    // A minimal RTP datagram of 20 bytes, version 2 and payload type 96; the tests below count on
    // that size in the byte totals. The bytes are static, so they outlive the call even if the
    // result only refers to them.
    Received rtp_at(Instant at) {
        static const Bytes packet = [] {
            Bytes b(20, 0);
            b[0] = 0x80;
            b[1] = 96;
            return b;
        }();
        return Received{at, new_receive(Protocol::Udp, addr("10.0.0.1:1"), addr("10.0.0.2:2"), packet).value()};
    }

    // Declared before `rtc`, and so destroyed after it: the Rtc is made with this clock and random
    // source.
    halvern::base::ManualClock clock;
    halvern::base::SeededRandom random{3};
    std::optional<Rtc> rtc;
};

TEST(Rtc, WithoutACertificateTheProviderMustMakeOne) {
    halvern::base::ManualClock clock;
    // A random source that fails leaves no way to make a certificate. The second half repeats the
    // call with a working one and the same empty config, so the randomness is the only difference
    // between failure and success.
    halvern::base::FailingRandom broken;
    auto made = Rtc::make(RtcConfig{}, clock, broken);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(),
              "No DTLS certificate provided and the crypto provider cannot generate one. Either provide a certificate "
              "via RtcConfig::set_dtls_cert or use a crypto provider that supports certificate generation.");
    halvern::base::SeededRandom random(1);
    auto fine = Rtc::make(RtcConfig{}, clock, random);
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->local_fingerprint().hash_func, "sha-256");
    EXPECT_EQ(fine->local_fingerprint().bytes.size(), 32u);
    EXPECT_EQ(fine->state(), RtcState::Open);
    EXPECT_LT(fine->session().id, std::uint64_t{1} << 62);
}

TEST(Rtc, NothingToDoIsTheFarFuture) {
    Alone a;
    auto d = a.drain();
    EXPECT_TRUE(d.sent.empty());
    EXPECT_TRUE(d.events.empty());
    // not_happening() is the far-future time that stands for no timer at all. A caller can sleep
    // on it like on any other timeout.
    EXPECT_EQ(d.timeout, not_happening());
    EXPECT_FALSE(a.rtc->find_media(probe_mid()));
    EXPECT_FALSE(a.rtc->find_media(Mid::from_str("0")));
    // A mid written "~]probe" in SDP is another mid.
    EXPECT_NE(Mid::from_str("~]probe"), probe_mid());
    EXPECT_EQ(Mid::from_str("~]probe").text(), "__probe");
    // The same lookup failed above: the probe's media can be found once `probe.active` is set, not
    // merely because its mid is known.
    a.rtc->session().probe.active = true;
    EXPECT_TRUE(a.rtc->find_media(probe_mid()));
}

TEST(Rtc, TheTimerStepNeverGoesBack) {
    Alone a;
    const auto t0 = a.clock.now();
    a.advance(1s);
    EXPECT_EQ(a.rtc->current_time(), t0 + 1s);
    // A timeout from the past is accepted without an error but changes nothing. A caller with a
    // late timer therefore cannot pull the session's time back.
    ASSERT_TRUE(a.rtc->handle_input(Timeout{t0}));
    EXPECT_EQ(a.rtc->current_time(), t0 + 1s);
    // An earlier datagram is still taken in, without running the timers.
    ASSERT_TRUE(a.rtc->handle_input(a.rtp_at(t0 + 500ms)));
    EXPECT_EQ(a.rtc->peer_bytes_rx(), 20u);
    EXPECT_EQ(a.rtc->current_time(), t0 + 1s);
    // The reported timeout is never before the current time.
    a.rtc->session().closing = true;
    a.rtc->session().feedback_tx.emplace_back(rtcp::Goodbye{});
    EXPECT_EQ(a.drain().timeout, not_happening()) << "no path: the feedback is dropped";
}

TEST(Rtc, AClosedRtcDoesNothing) {
    Alone a;
    a.rtc->force_close();
    EXPECT_FALSE(a.rtc->running());
    // Input to a closed Rtc still reports success, so callers need no special case for it; the
    // zero byte count shows that the datagram was dropped.
    ASSERT_TRUE(a.rtc->handle_input(a.rtp_at(a.clock.now())));
    ASSERT_TRUE(a.rtc->handle_input(Timeout{a.clock.now() + 1s}));
    EXPECT_EQ(a.rtc->peer_bytes_rx(), 0u);
    // Drained twice, because polling a closed Rtc must give the same answer however often it is
    // asked.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(a.drain().timeout, not_happening());
}

TEST(Rtc, WithoutAPathOnlyStunLeavesAndDtlsWaitsBounded) {
    RtcConfig config;
    config.dtls_queue_limit = 2;
    Alone a(config);
    ASSERT_TRUE(a.rtc->start_dtls(true));
    a.rtc->session().feedback_tx.emplace_back(rtcp::Goodbye{});
    auto d = a.drain();
    EXPECT_TRUE(d.sent.empty());
    EXPECT_EQ(a.rtc->dtls_queued(), 1u);  // the ClientHello, held
    EXPECT_TRUE(a.rtc->session().feedback_tx.empty()) << "feedback before a path is never sent";
    // The client's retransmissions pile up; the oldest go.
    for (int i = 0; i < 6; ++i) {
        // Each round moves to the reported timeout, or by one second if that is nearer. This way
        // the retransmission timer gets its chance even when its interval grows. `d` is refreshed
        // at the end of each round because the next step is computed from it.
        a.clock.advance(std::max(Duration(1s), d.timeout - a.clock.now()));
        ASSERT_TRUE(a.rtc->handle_input(Timeout{a.clock.now()}));
        d = a.drain();
        EXPECT_TRUE(d.sent.empty());
    }
    // The queue stands exactly at the configured limit of 2, and the drop counter shows that more
    // flights than that were produced.
    EXPECT_EQ(a.rtc->dtls_queued(), 2u);
    EXPECT_GT(a.rtc->dtls_queue_dropped(), 0u);
}

// An RTCP goodbye counts its sources in a 5-bit field, so one packet can name at most 31. Forty
// streams therefore need two packets, with 1 to 31 in the first and 32 to 40 in the second. An RTX
// number takes a place of its own, right after its stream's: 10, 20, 21, 30.
TEST(Rtc, CloseStepSaysGoodbyeInGroupsOf31) {
    struct Row {
        const char* name;
        std::vector<StreamTx> streams;
        std::vector<std::vector<Ssrc>> byes;
    };
    auto stream = [](Ssrc ssrc, std::optional<Ssrc> rtx = std::nullopt) {
        StreamTx s;
        s.ssrc = ssrc;
        s.rtx = rtx;
        return s;
    };
    std::vector<StreamTx> forty;
    std::vector<Ssrc> first31, last9;
    for (Ssrc i = 1; i <= 40; ++i) {
        forty.push_back(stream(i));
        (i <= 31 ? first31 : last9).push_back(i);
    }
    const Row rows[] = {
        {"none", {}, {}},
        {"three, one with RTX", {stream(10), stream(20, 21), stream(30)}, {{10, 20, 21, 30}}},
        {"forty", forty, {first31, last9}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Alone a;
        a.rtc->session().streams_tx.clear();
        for (const auto& s : row.streams) a.rtc->session().streams_tx.insert_or_assign(s.ssrc, s);
        ASSERT_TRUE(a.rtc->close_step());
        EXPECT_EQ(a.rtc->state(), RtcState::Closing);
        std::vector<std::vector<Ssrc>> byes;
        for (const auto& p : a.rtc->session().feedback_tx) {
            // std::get throws on any other kind of packet, so this also proves that closing queued
            // goodbyes and nothing else.
            const auto& bye = std::get<rtcp::Goodbye>(p);
            byes.emplace_back(bye.reports.begin(), bye.reports.end());
        }
        EXPECT_EQ(byes, row.byes);
        // A second close step has to succeed and leave the queue as it is. The first one already
        // queued the goodbyes, and they have not been sent yet.
        ASSERT_TRUE(a.rtc->close_step());
        EXPECT_EQ(a.rtc->session().feedback_tx.size(), row.byes.size()) << "goodbyes are queued once";
    }
}

TEST(Rtc, CloseWhileTheAssociationIsSettingUpEndsInClosed) {
    Alone a;
    const Bytes x = {'x'};
    // The result is a success that carries false, not an error: the caller may try again later.
    // Once the association is being set up, the same write is refused with an error instead.
    EXPECT_EQ(a.rtc->write_channel(0, x), false) << "no association yet: no room";
    ASSERT_TRUE(a.rtc->start_sctp(true));
    ASSERT_EQ(a.rtc->sctp().association()->state(), sctp::Association::State::CookieWait);
    auto refused = a.rtc->write_channel(0, x);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sctp_error()->kind(), SctpError::Kind::WriteBeforeEstablished);
    ASSERT_TRUE(a.rtc->close_step());
    EXPECT_EQ(a.rtc->state(), RtcState::Closing);
    // The association goes straight to Closed, since during setup there is no established peer to
    // shut down with. The Rtc itself is still Closing here and reaches Closed only through the
    // drain that follows.
    EXPECT_EQ(a.rtc->sctp().association()->state(), sctp::Association::State::Closed);
    EXPECT_EQ(a.drain().timeout, not_happening());
    EXPECT_EQ(a.rtc->state(), RtcState::Closed);
}

TEST(Rtc, WallclockTicksCountFrom1601OnTheAnchor) {
    Alone a;
    const auto& base = a.rtc->time_base();
    // A tick is 100 ns, hence the division by 100. The constant is the span from 1601 to 1970,
    // 11,644,473,600 seconds, in such ticks; 1.5 s is 15,000,000 of them.
    const auto unix_ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(base.wall.time_since_epoch()).count() / 100;
    EXPECT_EQ(to_wallclock_ticks(base, base.instant), 116'444'736'000'000'000 + unix_ticks);
    EXPECT_EQ(to_wallclock_ticks(base, base.instant + 1500ms) - to_wallclock_ticks(base, base.instant), 15'000'000);
}

TEST(Rtc, StatisticsComeOncePerInterval) {
    RtcConfig config;
    config.stats_interval = 1s;
    Alone a(config);
    a.advance(10ms);  // the first step starts the interval
    EXPECT_TRUE(a.drain().events.empty());
    ASSERT_TRUE(a.rtc->handle_input(a.rtp_at(a.clock.now())));
    // The interval began at the step at 10 ms. 999 ms later nothing may come; one more millisecond
    // makes it exactly 1 s and the report is due. The next timeout then lies one full interval
    // ahead.
    a.advance(999ms);
    EXPECT_TRUE(a.drain().events.empty());
    a.advance(1ms);
    auto d = a.drain();
    ASSERT_EQ(d.events.size(), 1u);
    const auto& stats = std::get<PeerStats>(d.events[0]);
    EXPECT_EQ(stats.peer_bytes_rx, 20u);
    EXPECT_EQ(stats.timestamp, a.clock.now());
    EXPECT_FALSE(stats.selected_candidate_pair) << "no pair yet";
    EXPECT_EQ(d.timeout, a.clock.now() + 1s);
}

TEST(SctpTransport, SctpInitIsPaddedBase64) {
    // Five bytes make one full group of three, AQID, and a rest of two, which encodes as BAU and
    // needs one padding sign.
    EXPECT_EQ(SctpTransport::sctp_init_value(Bytes{1, 2, 3, 4, 5}), "AQIDBAU=");
    Alone a;
    ASSERT_TRUE(a.rtc->sctp().make_local_snap_chunk());
    // A copy, so the comparison after the second call would notice a chunk that was made anew.
    const auto chunk = *a.rtc->sctp().local_snap_chunk();
    ASSERT_TRUE(a.rtc->sctp().make_local_snap_chunk());
    EXPECT_EQ(*a.rtc->sctp().local_snap_chunk(), chunk) << "made once";
    EXPECT_FALSE(a.rtc->sctp().snap_params()) << "no remote chunk yet";
    // The local chunk is given but the remote one is empty. The start is refused as a whole, and
    // the transport stays Uninited.
    auto one_sided = a.rtc->start_sctp(false, SnapChunks{chunk, {}});
    ASSERT_FALSE(one_sided);
    EXPECT_EQ(one_sided.error().text(), "SNAP requires both local and remote INIT chunks");
    EXPECT_EQ(a.rtc->sctp().state(), SctpTransportState::Uninited);
}

TEST(EstimateReport, ReportsAChangeBigEnough) {
    struct Row {
        const char* name;
        std::vector<double> history;
        std::optional<double> last;
        bool changed;
        std::optional<double> reported;
        // How long the newest target has stood, and the first; the others
        // stood 25 ms each.
        Duration newest_stood = 25ms;
        Duration first_stood = 25ms;
    };
    // With two or more entries a report needs a change of at least 5 % from the last one:
    // 1,040,000 against 1,000,000 is 4 % and stays silent, while 1,050,000 and 950,000 are
    // reported. A single entry is reported on any difference. For the long hold, weighing by time
    // gives about 1,020,900 and the plain mean gives 1,225,000; the higher one is reported.
    const Row rows[] = {
        {"first", {900'000}, {}, true, 900'000},
        {"no change mark", {2'000'000}, 1'000'000, false, {}},
        {"one estimate, slightly up", {1'000'001}, 1'000'000, true, 1'000'001},
        {"one estimate, equal", {1'000'000}, 1'000'000, true, {}},
        {"two averaging 1,040,000", {1'030'000, 1'050'000}, 1'000'000, true, {}},
        {"two averaging 1,050,000", {1'040'000, 1'060'000}, 1'000'000, true, 1'050'000},
        {"two averaging 950,000", {940'000, 960'000}, 1'000'000, true, 950'000},
        // Rising or steady, the mean; falling, the newest target.
        {"rising: the mean", {1'000'000, 1'200'000, 1'400'000}, 1'000'000, true, 1'200'000},
        {"after a fall: the newest", {9'000'000, 9'100'000, 1'300'000}, 9'000'000, true, 1'300'000},
        {"a fall within 5 %: not reported", {1'000'000, 1'000'000, 960'000}, 1'000'000, true, {}},
        // A target that stands weighs as long as it stood; a hold after a
        // cut weighs the climb after it no lower than the entries' mean.
        {"a jump that has stood a second", {1'000'000, 1'100'000, 3'000'000}, 1'000'000, true,
         (25 * 1e6 + 25 * 1.1e6 + 1000 * 3e6) / 1050, 1000ms},
        {"a jump just made: the entries' mean", {1'000'000, 1'000'000, 3'000'000}, 1'000'000, true,
         5'000'000.0 / 3, 0ms},
        {"the climb after a long hold: the entries' mean", {1'000'000, 1'200'000, 1'300'000, 1'400'000}, 1'100'000,
         true, 1'225'000, 25ms, 1000ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Instant start{};
        EstimatorSlot slot{0, row.history, row.changed, row.last, {}, {}, {}};
        for (std::size_t i = 0; i < row.history.size(); ++i) {
            // Entry 0 starts at zero, entry 1 follows after `first_stood`, and the others come 25
            // ms apart. In the last row that is 0, 1000, 1025 and 1050 ms. The end of the newest
            // target's stand is set separately just below, at 1075 ms.
            slot.history_at.push_back(start + (i == 0 ? Duration::zero() : row.first_stood + static_cast<int>(i - 1) * 25ms));
        }
        slot.noted_at = slot.history_at.back() + row.newest_stood;
        const auto reported = estimate_report(slot);
        ASSERT_EQ(reported.has_value(), row.reported.has_value());
        if (reported) {
            EXPECT_NEAR(*reported, *row.reported, 0.01);
        }
        // The mark is used up whether or not a report came out. The last reported value moves only
        // with a report, so small changes are measured against it together and can add up to 5 %.
        EXPECT_FALSE(slot.estimate_changed);
        EXPECT_EQ(slot.last_reported_average, reported ? reported : row.last);
    }
}

// A probe that finds the path's capacity lifts the target at once, and it
// then stands: the report follows within a second, though 3 s of the
// climb's targets before it are still in the history (one every 25 ms;
// averaged as entries they held the report at the climb's level for the
// whole 3 s).
TEST(EstimateReport, AProbesJumpIsReportedOnceItHasStood) {
    EstimatorSlot slot;
    Instant now{};
    double reported = 0;
    const auto note = [&](double target) {
        // The target is noted and the report asked for at the same instant, and only then does
        // time move on. A fresh target has therefore stood for no time when it is first weighed.
        note_send_target(slot, target, now);
        if (const auto r = estimate_report(slot)) reported = *r;
        now += 25ms;
    };
    // 120 steps of 25 ms are 3 s of climbing at 8 % a second, which ends near 1,886,000. The
    // reports must still be below 2,000,000 before the jump.
    for (int i = 0; i < 120; ++i) note(1'500'000 * std::pow(1.08, i / 40.0));
    EXPECT_LT(reported, 2'000'000);
    const Instant jump = now;
    while (reported < 2'932'000 && now - jump < 3s) note(5'800'000);
    EXPECT_LE(now - jump, 1s);
}

// --- Against the peer ---------------------------------------------------------------

TEST(RtcKeys, EachSideSendsWithItsOwnHalf) {
    TwoEnds t;
    ASSERT_TRUE(t.bring_up());
    ASSERT_TRUE(t.peer.keys);
    const auto profile = *srtp::srtp_profile_from_name(dtls::srtp_profile_name(t.peer.keys->profile()));
    // The peer sends with the client half, so the Rtc receives with that half and sends with the
    // server half. Both contexts are cut from the same exported bytes.
    auto peer_tx = srtp::new_srtp_context(profile, t.peer.keys->bytes(), srtp::KeyingHalf::Client);
    auto peer_rx = srtp::new_srtp_context(profile, t.peer.keys->bytes(), srtp::KeyingHalf::Server);
    const Bytes plain = {0x81, 0xCB, 0x00, 0x01, 0, 0, 0, 42};  // BYE of SSRC 42
    auto from_peer = srtp::protect_rtcp(peer_tx, plain);
    auto got = srtp::unprotect_rtcp(t.now(), t.rtc().srtp_receive_context(), from_peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, plain);
    auto from_us = srtp::protect_rtcp(*t.rtc().srtp_send_context(), plain);
    EXPECT_TRUE(srtp::unprotect_rtcp(t.now(), &peer_rx, from_us));
    // A packet we sent must not decrypt in our own receiving context. If it did, both directions
    // would share a key.
    EXPECT_FALSE(srtp::unprotect_rtcp(t.now(), t.rtc().srtp_receive_context(), from_us)) << "our own half";
}

TEST(RtcKeys, ThePeerCertificateIsHeldToTheOffer) {
    using F = OfferedFingerprint;
    struct Row {
        const char* name;
        F offered;
        bool verify;
        const char* error;  // null: the session comes up
    };
    // Turning verification off only skips the comparison; an offer without any fingerprint still
    // fails. The capitalised row shows that the hash name is compared with its case, and the sha-1
    // row that such a fingerprint counts as no match.
    const Row rows[] = {
        {"right", F::Right, true, nullptr},
        {"none offered", F::None, true, "remote sdp: no a=fingerprint before dtls"},
        {"none offered, not verifying", F::None, false, "remote sdp: no a=fingerprint before dtls"},
        {"capitalised name", F::Capitalised, true, "remote sdp: remote fingerprint no match"},
        {"sha-1", F::Sha1, true, "remote sdp: remote fingerprint no match"},
        {"another certificate", F::OtherCertificate, true, "remote sdp: remote fingerprint no match"},
        {"another certificate, not verifying", F::OtherCertificate, false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TwoEnds t({.fingerprint = row.offered, .fingerprint_verification = row.verify});
        ASSERT_TRUE(t.negotiated);
        if (!row.error) {
            EXPECT_TRUE(t.bring_up());
            continue;
        }
        ASSERT_TRUE(t.run_until([&] { return !t.side.errors.empty(); }, 5s));
        EXPECT_EQ(t.side.errors[0].text(), row.error);
        EXPECT_EQ(t.rtc().state(), RtcState::Closed);
        EXPECT_FALSE(t.rtc().srtp_keyed()) << "no keys from an unchecked peer";
        EXPECT_TRUE(t.side.all<event::Connected>().empty());
    }
}

TEST(RtcEvents, MediaMarksWaitForKeysAndComeAddedThenChanged) {
    TwoEnds t;
    Media m;
    m.mid = Mid::from_str("v");
    m.added_pending = true;
    m.changed_pending = true;
    t.rtc().session().medias.push_back(m);
    ASSERT_TRUE(t.run_until([&] { return !t.side.all<event::Connected>().empty(); }, 5s));
    // A little more time after the connection, so that a mark announced twice would show up in the
    // counts below.
    t.run_for(100ms);
    std::size_t connected = 0, added = 0, changed = 0;
    for (std::size_t i = 0; i < t.side.events.size(); ++i) {
        const auto& e = t.side.events[i].second;
        if (std::holds_alternative<event::Connected>(e)) connected = i;
        if (std::holds_alternative<event::MediaAdded>(e)) added = i;
        if (std::holds_alternative<event::MediaChanged>(e)) changed = i;
    }
    // The counts are asserted before the positions are compared, because an index left at 0 would
    // otherwise look like an event in first place.
    ASSERT_EQ(t.side.all<event::MediaAdded>().size(), 1u);
    ASSERT_EQ(t.side.all<event::MediaChanged>().size(), 1u);
    EXPECT_LT(connected, added) << "keyed with the completion, announced after";
    EXPECT_LT(added, changed);
}

TEST(RtcEvents, TheSendEstimateFollowsTheAbilityToProbe) {
    TwoEnds t({.bwe_start_bitrate = 300'000});
    ASSERT_TRUE(t.bring_up());
    // Gathers the estimate events of the whole run each time it is called, so the sizes checked
    // below are running totals.
    auto twccs = [&] {
        std::vector<std::pair<double, bool>> out;
        for (const auto* e : t.side.all<event::EgressBitrateEstimate>()) {
            const auto& tw = std::get<event::EgressBitrateEstimate::Twcc>(e->value);
            out.emplace_back(tw.estimate, tw.can_probe);
        }
        return out;
    };
    EXPECT_TRUE(twccs().empty()) << "nothing to probe on yet";
    auto& session = t.rtc().session();
    auto& slot = *session.estimator;
    // The send target and the history differ on purpose: the first report must read 500,000, which
    // shows that it came from the target and not from the history.
    slot.send_target = 500'000;
    slot.history = {800'000};
    slot.estimate_changed = true;
    Media m;
    m.mid = Mid::from_str("v");
    m.direction = Direction::SendOnly;
    // It carries the transport-wide number and a codec asks for its feedback.
    m.extensions.set(3, Extension(ExtensionKind::TransportSequenceNumber));
    PayloadParams h264;
    h264.pt = 102;
    h264.spec.codec = Codec::H264;
    h264.spec.clock_rate = 90000;
    h264.fb_transport_cc = true;
    session.codec_config.push_back(h264);
    session.medias.push_back(m);
    t.poll();
    // Gaining it reports the send target of the moment; the history's mark
    // was consumed on the way.
    ASSERT_EQ(twccs(), (std::vector<std::pair<double, bool>>{{500'000, true}}));
    EXPECT_FALSE(slot.estimate_changed);
    slot.history = {1'000'000};
    slot.estimate_changed = true;
    t.poll();
    ASSERT_EQ(twccs().back(), (std::pair<double, bool>{1'000'000, true}));
    // A media that only receives leaves nothing to probe with. The two polls after it would expose
    // a repeated report; the three in total are the gain, the change to 1,000,000 and the loss,
    // which repeats the last estimate with the flag cleared.
    session.medias[0].direction = Direction::RecvOnly;
    t.poll();
    t.poll();
    EXPECT_EQ(twccs().size(), 3u) << "exactly one report on losing it";
    EXPECT_EQ(twccs().back(), (std::pair<double, bool>{1'000'000, false}));
}

}  // namespace
}  // namespace pelago::test
