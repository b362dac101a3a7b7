// Two of our connections in one process, on a manual clock: the handshake
// in both role pairs, SRTP profile negotiation and keying, loss and
// retransmission, deadlines, application data and close.
#include <gtest/gtest.h>

#include <map>

#include "base/log/capture_sink.hpp"
#include "media/dtls/detail/openssl_time.hpp"
#include "media/dtls/glue.hpp"
#include "media/dtls/tests/dtls_pair.hpp"

namespace pelago::dtls {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::DtlsPair;
using testing::Side;
using testing::vec;

// Drives two connections through DtlsPair on virtual time, so long waits cost nothing and instants
// can be compared exactly. The usual path is start, which sends the client's first flight, then
// run, which fires timers and delivers until both sides complete; the records kept in each Side
// are then compared. Later writes and closes reach the peer only after a drain of the sender and a
// deliver. The pair's filter serves both to lose datagrams and to observe their times and sizes.
// The parameterized suites repeat a test over swapped certificates, SRTP profiles, the lost flight
// and the side that closes first.
class BothRolePairs : public ::testing::TestWithParam<bool> {};

TEST_P(BothRolePairs, HandshakeAgreesOnKeysCertificatesAndOrder) {
    DtlsPair pair({}, {}, /*swap_certs=*/GetParam());
    ASSERT_TRUE(pair.handshake());

    for (Side* side : {&pair.client, &pair.server}) {
        SCOPED_TRACE(side->name);
        EXPECT_EQ(side->completions, 1);
        EXPECT_TRUE(side->conn.is_connected());
        // The completion group comes in one piece: certificate, keys, done.
        auto cert_at = std::find_if(side->log.begin(), side->log.end(),
                                    [](const std::string& l) { return l.starts_with("PeerCertificate"); });
        ASSERT_NE(cert_at, side->log.end());
        // Guards the two indexed reads below: the certificate line and two more must exist.
        ASSERT_GE(side->log.end() - cert_at, 3);
        EXPECT_EQ(cert_at[1], "SrtpKeying(profile: SRTP_AEAD_AES_128_GCM)");
        EXPECT_EQ(cert_at[2], "HandshakeComplete");
    }

    // Each side saw the other's certificate, and its fingerprint matches.
    const DtlsCert& client_cert = pair.client.conn.local_certificate();
    const DtlsCert& server_cert = pair.server.conn.local_certificate();
    EXPECT_EQ(pair.client.peer_cert, vec(server_cert.der()));
    EXPECT_EQ(pair.server.peer_cert, vec(client_cert.der()));
    EXPECT_TRUE(fingerprint_matches(server_cert.fingerprint(), pair.client.peer_cert));
    EXPECT_TRUE(fingerprint_matches(client_cert.fingerprint(), pair.server.peer_cert));

    // The same exported bytes on both sides, split by role (RFC 5764
    // section 4.2): what one side sends with, the other receives with.
    ASSERT_TRUE(pair.client.keys && pair.server.keys);
    const KeyingMaterial& ck = *pair.client.keys;
    const KeyingMaterial& sk = *pair.server.keys;
    EXPECT_EQ(vec(ck.bytes()), vec(sk.bytes()));
    EXPECT_EQ(vec(ck.client_write().key), vec(sk.client_write().key));
    EXPECT_EQ(vec(ck.client_write().salt), vec(sk.client_write().salt));
    EXPECT_EQ(vec(sk.server_write().key), vec(ck.server_write().key));
    // RFC 5764 puts the client key first, then the server key, then the two salts. With the
    // 16-byte key of AES-128, bytes 0 to 15 are the client's write key.
    EXPECT_EQ(vec(ck.client_write().key), vec(ck.bytes().first(16)));
    // Both sides would still agree with each other if the split handed out the same half twice;
    // this catches that.
    EXPECT_NE(vec(ck.client_write().key), vec(ck.server_write().key));

    // No timer runs after the handshake.
    EXPECT_EQ(pair.client.timeout, not_happening());
    EXPECT_EQ(pair.server.timeout, not_happening());
}

INSTANTIATE_TEST_SUITE_P(Dtls, BothRolePairs, ::testing::Bool());

// One negotiation: what each side is configured with and what both must end up with. An empty
// `expected` means that the lists share no profile.
struct ProfileCase {
    // Becomes the suffix of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::vector<SrtpProfile> client;
    std::vector<SrtpProfile> server;
    std::optional<SrtpProfile> expected;
};

class SrtpProfiles : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(SrtpProfiles, NegotiatedAndExportedAtItsLength) {
    const ProfileCase& c = GetParam();
    DtlsConfig client_config;
    client_config.srtp_profiles = c.client;
    DtlsConfig server_config;
    server_config.srtp_profiles = c.server;
    // Must be in place before the handshake, which is when the lines searched for below are
    // logged.
    halvern::log::ScopedCapture cap;
    DtlsPair pair(client_config, server_config);
    ASSERT_TRUE(pair.handshake());
    // Having no profile in common does not fail the handshake, as the assertion above has shown.
    // Both sides complete without keys and each logs the line once, hence 2.
    if (!c.expected) {
        EXPECT_FALSE(pair.client.keys.has_value());
        EXPECT_FALSE(pair.server.keys.has_value());
        EXPECT_EQ(cap->find("pelago::dtls", "DTLS peer negotiated no SRTP profile").size(), 2u);
        return;
    }
    ASSERT_TRUE(pair.client.keys && pair.server.keys);
    EXPECT_EQ(pair.client.keys->profile(), *c.expected);
    EXPECT_EQ(pair.server.keys->profile(), *c.expected);
    EXPECT_EQ(pair.client.keys->bytes().size(), keying_material_len(*c.expected));
    EXPECT_EQ(vec(pair.client.keys->bytes()), vec(pair.server.keys->bytes()));
}

TEST(DtlsLog, LinesNameTheirSessionWhenTheyHaveOne) {
    DtlsConfig named;
    named.log_session = "viewer-7";
    halvern::log::ScopedCapture cap;
    DtlsPair pair(named, {});
    ASSERT_TRUE(pair.handshake());
    std::vector<std::string> sessions;
    for (const auto& r : cap->find("pelago::dtls", "DTLS start")) sessions.push_back(r.field_text("session"));
    // Sorting keeps the check independent of which side starts first. The server has no session
    // name, so its text is empty and sorts before "viewer-7".
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(sessions, (std::vector<std::string>{"", "viewer-7"}));
    const auto done = cap->find("pelago::dtls", "DTLS handshake complete");
    ASSERT_EQ(done.size(), 2u);
    for (const auto& r : done) {
        // The session comes after the line's own fields; an unnamed
        // connection adds no field at all.
        EXPECT_EQ(r.fields.size(), r.field("session") ? 3u : 2u);
        if (r.field("session")) {
            EXPECT_EQ(r.fields.back().name, "session");
        }
    }

    // This connection is never started, so the datagram takes the path that drops it, and the
    // session name can only come from the configuration.
    DtlsConnection early = pair.provider.new_dtls(testing::shared_cert(0), pair.now(), named).value();
    halvern::log::ScopedCapture glue;
    ASSERT_TRUE(ignore_early_dtls(early, pair.now(), testing::bytes_of("x")).has_value());
    const auto ignored = glue->find("pelago::dtls", "Ignoring DTLS datagram prior to DTLS start");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].field_text("session"), "viewer-7");
}

// Every profile in order of preference, for the side that a case does not restrict.
const std::vector<SrtpProfile> kAll{kSrtpProfilesByPreference.begin(), kSrtpProfilesByPreference.end()};

// A server with the full list must pass over profiles it prefers when the client lacks them. In
// Gcm256 it settles on AeadAes256Gcm, although the ServerPreference case shows that it ranks
// AeadAes128Gcm higher.
INSTANTIATE_TEST_SUITE_P(
    Dtls, SrtpProfiles,
    ::testing::Values(
        ProfileCase{"Gcm128", {SrtpProfile::AeadAes128Gcm}, kAll, SrtpProfile::AeadAes128Gcm},
        ProfileCase{"Gcm256", {SrtpProfile::AeadAes256Gcm}, kAll, SrtpProfile::AeadAes256Gcm},
        ProfileCase{"Sha1_80", {SrtpProfile::Aes128CmSha1_80}, kAll, SrtpProfile::Aes128CmSha1_80},
        // The server's preference decides among what the client offers.
        ProfileCase{"ServerPreference",
                    {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes256Gcm, SrtpProfile::AeadAes128Gcm},
                    kAll,
                    SrtpProfile::AeadAes128Gcm},
        ProfileCase{"ServerOnlySha1", kAll, {SrtpProfile::Aes128CmSha1_80}, SrtpProfile::Aes128CmSha1_80},
        ProfileCase{"NoCommonProfile", {SrtpProfile::AeadAes256Gcm}, {SrtpProfile::Aes128CmSha1_80}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Records when each flight went out; drops the first transmission of one.
struct FlightLoss {
    // The filter captures `this` and the pair by reference, so this object must stay where it is
    // and outlive every delivery. It also replaces any filter set before.
    explicit FlightLoss(DtlsPair& pair, int lost) : pair(pair), lost(lost) {
        pair.filter = [this](const Side& from, const Bytes& d) {
            const int flight = testing::flight_of(from, d);
            auto& times = sent[flight];
            // A flight may span several datagrams, and those seen at one instant count as one
            // transmission. With flight 2 lost, all its datagrams at t0 find one entry and are
            // dropped; the repeat at t0 + 1 s adds a second entry and passes.
            if (times.empty() || times.back() != this->pair.now()) times.push_back(this->pair.now());
            return !(flight == this->lost && times.size() == 1);
        };
    }
    DtlsPair& pair;
    int lost;
    std::map<int, std::vector<Instant>> sent;
};

class FlightLost : public ::testing::TestWithParam<int> {};

TEST_P(FlightLost, RetransmittedAfterOneSecondAndHandshakeCompletes) {
    DtlsPair pair;
    FlightLoss loss(pair, GetParam());
    const Instant t0 = pair.now();
    ASSERT_TRUE(pair.handshake());
    // Needed before the indexed reads below; a flight that was never repeated has only one entry.
    ASSERT_GE(loss.sent[GetParam()].size(), 2u);
    EXPECT_EQ(loss.sent[GetParam()][0], t0);
    EXPECT_EQ(loss.sent[GetParam()][1], t0 + 1s);
    // Delivery takes no virtual time, so the single loss costs exactly one retransmission
    // interval, whichever flight it hits.
    EXPECT_EQ(pair.now(), t0 + 1s);
    EXPECT_EQ(pair.client.completions, 1);
    EXPECT_EQ(pair.server.completions, 1);
    EXPECT_EQ(vec(pair.client.keys->bytes()), vec(pair.server.keys->bytes()));
}

INSTANTIATE_TEST_SUITE_P(Dtls, FlightLost, ::testing::Values(1, 2, 3, 4),
                         [](const auto& info) { return "Flight" + std::to_string(info.param); });

TEST(DtlsTimers, RetransmissionDoublesAndTheDeadlineEndsTheHandshake) {
    DtlsPair pair;
    std::vector<Instant> hellos;
    // Both directions are cut, but only the client's datagrams are noted, each with the instant at
    // which it was offered for delivery.
    pair.filter = [&](const Side& from, const Bytes&) {
        if (from.name == "client") hellos.push_back(pair.now());
        return false;  // nothing arrives
    };
    const Instant t0 = pair.now();
    pair.start();
    EXPECT_EQ(pair.client.timeout, t0 + 1s);

    // One tick before the retransmission: nothing.
    pair.deliver();
    pair.clock.advance(1s - 1ns);
    // An early call is harmless: it succeeds, sends nothing and leaves the timer at t0 + 1 s.
    ASSERT_TRUE(pair.client.conn.handle_timeout(pair.now()).has_value());
    pair.client.drain();
    EXPECT_TRUE(pair.client.outbox.empty());
    EXPECT_EQ(pair.client.timeout, t0 + 1s);

    // The condition never holds, so run ends only when no timer is due within its limit. The 40 s
    // count from just before t0 + 1 s, which leaves room for the 30 s deadline to fire.
    EXPECT_FALSE(pair.run([] { return false; }, 40s));
    // The waits are 1, 2, 4 and 8 s, giving 0, 1, 3, 7 and 15. The next wait of 16 s would end at
    // 31 s, after the deadline.
    const std::vector<Instant> expected{t0, t0 + 1s, t0 + 3s, t0 + 7s, t0 + 15s};
    EXPECT_EQ(hellos, expected);
    // The deadline, 30 s after start, ends it: exactly then, not before.
    ASSERT_FALSE(pair.last_timer_error.has_value());
    // fire overwrites this value and run fires the server after the client, so the error seen here
    // is the server's. Both started at t0 with the same timeout and are due at the same instant.
    EXPECT_EQ(pair.last_timer_error.error().kind, DtlsImplError::Kind::HandshakeTimeout);
    EXPECT_EQ(pair.last_timer_error.error().text(), "DTLS handshake timed out after 30000 ms");
    EXPECT_EQ(pair.client.timeout, not_happening());
    EXPECT_TRUE(pair.client.conn.is_closed());
    // The empty datagram that sets a started client going is refused once the connection has timed
    // out.
    EXPECT_FALSE(pair.client.conn.handle_receive(pair.now(), {}).has_value());
}

TEST(DtlsTimers, ServerWithoutClientTimesOutAtTheDeadline) {
    DtlsConfig config;
    config.handshake_timeout = 10s;
    DtlsPair pair({}, config);
    const Instant t0 = pair.now();
    ASSERT_TRUE(pair.server.conn.start(DtlsRole::Server, t0).has_value());
    pair.server.drain();
    // With no ClientHello the server has sent nothing that could need repeating, so its only timer
    // is the handshake deadline.
    EXPECT_EQ(pair.server.timeout, t0 + 10s);
    // The instants are passed in directly and the pair's clock stays at t0; the connection goes by
    // the time it is given. The deadline is inclusive: 1 ns earlier is still fine, exactly 10 s
    // fails.
    EXPECT_TRUE(pair.server.conn.handle_timeout(t0 + 10s - 1ns).has_value());
    auto r = pair.server.conn.handle_timeout(t0 + 10s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DtlsImplError::Kind::HandshakeTimeout);
}

TEST(DtlsData, ApplicationDataBothWaysOnlyOnceConnected) {
    DtlsPair pair;
    pair.start();
    auto early = pair.client.conn.write(testing::bytes_of("too early"));
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind, DtlsImplError::Kind::WouldBlock);
    ASSERT_TRUE(pair.run([&] { return pair.client.completions && pair.server.completions; }));

    const Bytes big(1200, 0xab);
    ASSERT_TRUE(pair.client.conn.write(testing::bytes_of("hello server")).has_value());
    ASSERT_TRUE(pair.client.conn.write(big).has_value());
    ASSERT_TRUE(pair.server.conn.write(testing::bytes_of("hello client")).has_value());
    pair.client.drain();
    pair.server.drain();
    pair.deliver();
    // Two writes must arrive as two messages, in order and not merged, as DTLS keeps record
    // boundaries.
    EXPECT_EQ(pair.server.received_data, (std::vector<Bytes>{testing::bytes_of("hello server"), big}));
    EXPECT_EQ(pair.client.received_data, (std::vector<Bytes>{testing::bytes_of("hello client")}));

    // More than one record can carry is refused; the connection goes on.
    auto huge = pair.client.conn.write(Bytes(16385, 1));
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().kind, DtlsImplError::Kind::Write);
    EXPECT_TRUE(pair.client.conn.is_connected());
    // 16384 bytes (2 to the 14th) is the most plaintext one record may carry, so the refused write
    // above was a single byte over.
    EXPECT_TRUE(pair.client.conn.write(Bytes(16384, 1)).has_value());
}

// True makes the client close first, false the server.
class CloseFrom : public ::testing::TestWithParam<bool> {};

TEST_P(CloseFrom, CloseNotifyBothWays) {
    DtlsPair pair;
    ASSERT_TRUE(pair.handshake());
    Side& first = GetParam() ? pair.client : pair.server;
    Side& second = GetParam() ? pair.server : pair.client;

    ASSERT_TRUE(first.conn.close().has_value());
    ASSERT_TRUE(first.conn.close().has_value());  // idempotent
    EXPECT_FALSE(first.conn.is_closed());         // close_notify still queued
    first.drain();
    // The closing side does not wait for an answer: it counts as closed as soon as the drain has
    // taken its close_notify out.
    EXPECT_TRUE(first.conn.is_closed());
    pair.deliver();
    EXPECT_TRUE(second.peer_closed);
    EXPECT_EQ(second.count("PeerClosed"), 1u);
    // The peer's close_notify is only reported; this side stays open until it calls close itself.
    EXPECT_FALSE(second.conn.is_closed());

    ASSERT_TRUE(second.conn.close().has_value());
    second.drain();
    pair.deliver();
    EXPECT_TRUE(second.conn.is_closed());
    // The first side has been closed since its own drain, yet it still takes in the answering
    // close_notify and reports it.
    EXPECT_TRUE(first.peer_closed);

    auto late = first.conn.write(testing::bytes_of("late"));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, DtlsImplError::Kind::Closed);
}

INSTANTIATE_TEST_SUITE_P(Dtls, CloseFrom, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Client" : "Server"; });

TEST(DtlsFingerprint, WrongFingerprintRefusedBeforeKeysAndCompletion) {
    DtlsPair pair;
    Fingerprint wrong = pair.client.conn.local_certificate().fingerprint();
    // Flips one bit in the last of the 32 bytes, so a comparison that stops short or looks only at
    // a prefix would wrongly match.
    wrong.bytes[31] ^= 1;
    pair.server.check_cert = [&](std::span<const std::uint8_t> der) { return fingerprint_matches(wrong, der); };
    const Fingerprint right = pair.server.conn.local_certificate().fingerprint();
    pair.client.check_cert = [&](std::span<const std::uint8_t> der) { return fingerprint_matches(right, der); };
    pair.start();
    // Waits for the refusal instead of using handshake, whose condition needs the server's
    // completion to be drained. The result is checked just below.
    pair.run([&] { return pair.server.refused; });

    EXPECT_TRUE(pair.server.refused);
    // The drain returns at the refused certificate, so it must be the last line in the log. The
    // keys and the completion come after it in the event order and are never taken out.
    EXPECT_TRUE(pair.server.log.back().starts_with("PeerCertificate"));
    EXPECT_FALSE(pair.server.keys.has_value());
    EXPECT_EQ(pair.server.completions, 0);
    EXPECT_FALSE(pair.client.refused);
}

TEST(DtlsRobustness, JunkDatagramsAreDroppedInEveryState) {
    DtlsPair pair;
    // A fixed seed makes every run see the same junk.
    halvern::base::SeededRandom random(7);
    auto junk = [&] {
        for (Side* side : {&pair.client, &pair.server}) {
            for (int i = 0; i < 8; ++i) {
                // Lengths run from 1 to 300. Zero is left out because an empty datagram is the
                // signal that starts a client.
                Bytes d(1 + random.next_u64() % 300);
                static_cast<void>(random.fill(d));
                if (i % 2 == 0) d[0] = 22;  // looks like a handshake record
                // The result is ignored on purpose: what counts is that the connection still works
                // afterwards, not what each datagram returns.
                static_cast<void>(side->conn.handle_receive(pair.now(), d));
                side->drain();
            }
        }
    };
    pair.start();
    // Here the ClientHello still waits in the client's outbox, so the junk reaches both sides
    // before any genuine datagram does.
    junk();
    ASSERT_TRUE(pair.run([&] { return pair.client.completions && pair.server.completions; }));
    junk();
    EXPECT_TRUE(pair.client.conn.is_connected());
    EXPECT_TRUE(pair.server.conn.is_connected());
    // No junk may surface as application data.
    EXPECT_TRUE(pair.client.received_data.empty());
    ASSERT_TRUE(pair.client.conn.write(testing::bytes_of("still here")).has_value());
    pair.client.drain();
    pair.deliver();
    EXPECT_EQ(pair.server.received_data.back(), testing::bytes_of("still here"));
}

TEST(DtlsMtu, FlightsFitTheMtu) {
    DtlsConfig config;
    config.mtu = 300;
    DtlsPair pair(config, config);
    std::size_t largest = 0;
    std::size_t count = 0;
    // Used only to measure: it lets everything through and notes the largest datagram and their
    // number.
    pair.filter = [&](const Side&, const Bytes& d) {
        largest = std::max(largest, d.size());
        ++count;
        return true;
    };
    ASSERT_TRUE(pair.handshake());
    EXPECT_LE(largest, 300u);
    // Shows that flights were really split; the size limit alone would also hold if they happened
    // to be small.
    EXPECT_GT(count, 6u);  // the hello flight alone needs several

    DtlsConfig tiny;
    tiny.mtu = 100;
    // An MTU this small is refused when the connection is created, not later during the handshake.
    auto refused = pair.provider.new_dtls(testing::shared_cert(0), pair.now(), tiny);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CryptoError::Kind::DtlsImpl);
}

TEST(DtlsOutputBuffer, ADatagramThatDoesNotFitIsDropped) {
    // A datagram that does not fit is dropped, and the drain goes on.
    DtlsPair other;
    ASSERT_TRUE(other.client.conn.start(DtlsRole::Client, other.now()).has_value());
    ASSERT_TRUE(other.client.conn.handle_receive(other.now(), {}).has_value());
    std::array<std::uint8_t, 64> small{};
    auto out = other.client.conn.poll_transmit(other.now(), small);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(describe(out.error()), "BufferTooSmall(needed: " + std::to_string(out.error().needed) + ", available: 64)");
    EXPECT_GT(out.error().needed, 64u);
    // The datagram is gone after the failed poll, so this one succeeds with an empty result, which
    // means that nothing is left to send.
    auto next = other.client.conn.poll_transmit(other.now(), small);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value());
    // The retransmission timer is still armed, so a dropped datagram is treated like one lost on
    // the network and is due again after 1 s.
    EXPECT_EQ(other.client.conn.poll_timeout(), other.now() + 1s);
}

TEST(DtlsLifecycle, BeforeStartAndAfterAnEarlyClose) {
    DtlsPair pair;
    DtlsConnection& c = pair.client.conn;
    EXPECT_FALSE(c.is_started());
    auto r = c.handle_receive(pair.now(), testing::bytes_of("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DtlsImplError::Kind::NotStarted);
    // Without a start there is no timer to run, so the call succeeds and does nothing.
    EXPECT_TRUE(c.handle_timeout(pair.now()).has_value());
    pair.client.drain();
    EXPECT_EQ(pair.client.timeout, not_happening());
    // A drain that finds no events and no datagrams logs just its closing line.
    EXPECT_EQ(pair.client.log, std::vector<std::string>{"Timeout"});
    // Unlike receiving, writing before the start gives WouldBlock and not NotStarted, so a caller
    // can treat both waiting phases alike.
    EXPECT_EQ(c.write(testing::bytes_of("x")).error().kind, DtlsImplError::Kind::WouldBlock);

    ASSERT_TRUE(c.start(DtlsRole::Client, pair.now()).has_value());
    EXPECT_EQ(c.role(), DtlsRole::Client);
    // The role is settled by the first start; a second one is refused even before any datagram has
    // moved.
    EXPECT_EQ(c.start(DtlsRole::Server, pair.now()).error().kind, DtlsImplError::Kind::AlreadyStarted);
    ASSERT_TRUE(c.handle_receive(pair.now(), {}).has_value());
    pair.client.drain();
    EXPECT_EQ(pair.client.outbox.size(), 1u);

    // Closing mid-handshake stops the retransmissions.
    ASSERT_TRUE(c.close().has_value());
    pair.client.drain();
    EXPECT_EQ(pair.client.timeout, not_happening());
    EXPECT_TRUE(c.is_closed());
    // Goes past t0 + 1 s and t0 + 3 s, when an open client would have repeated its ClientHello.
    pair.clock.advance(5s);
    ASSERT_TRUE(c.handle_timeout(pair.now()).has_value());
    pair.client.drain();
    // Still only the first ClientHello: neither the close nor the elapsed time has added a
    // datagram.
    EXPECT_EQ(pair.client.outbox.size(), 1u);
}

// If OpenSSL read the system clock instead, a jump of the manual clock would not make its timer
// due, and the repeats expected at t0 + 1 s would not appear.
TEST(DtlsTime, OpenSslSeesTheCallersInstants) {
    // The retransmission tests above rely on it; this names the cause when
    // it breaks.
    EXPECT_TRUE(detail::openssl_time_follows_caller());
}

}  // namespace
}  // namespace pelago::dtls
