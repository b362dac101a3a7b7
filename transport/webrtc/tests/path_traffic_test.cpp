// The per-remote datagram table: kinds by first byte, what DTLS records and
// STUN messages say, the bounds, and the texts made from it.

#include "transport/webrtc/path_traffic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/time.hpp"

namespace halvern::transport::webrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }
// Times below are offsets from this instant, so a text such as "@0.51-0.89s" can be read off
// directly.
const base::Instant t0{};

// One DTLS record: type, epoch, payload.
Bytes record(std::uint8_t type, std::uint16_t epoch, const Bytes& payload, std::size_t claimed = SIZE_MAX) {
    // `claimed` lets the length field disagree with the payload, to build a record that is cut
    // short; SIZE_MAX means the real size.
    const std::size_t len = claimed == SIZE_MAX ? payload.size() : claimed;
    // Thirteen header bytes come before the payload; the 450-byte hello below is sized by that.
    Bytes r = {type, 0xFE, 0xFD, static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch), 0, 0, 0, 0, 0,
               1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}
// One handshake message (fragment `offset`, `body` bytes).
Bytes message(std::uint8_t type, std::uint32_t offset = 0, std::size_t body = 4) {
    // Length and offset are three-byte fields of which only the low two are filled, so `body` and
    // `offset` must stay below 65536.
    const auto b1 = static_cast<std::uint8_t>(body >> 8);
    const auto b0 = static_cast<std::uint8_t>(body);
    // Twelve header bytes. The length goes in twice, as the message's and as the fragment's, so
    // with offset 0 the fragment is the whole message.
    Bytes m = {type, 0, b1, b0, 0, 0, 0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset), 0,
               b1, b0};
    m.insert(m.end(), body, 0xAA);
    return m;
}
// Used on two levels: several messages in one record, and several records in one datagram.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A STUN message of `type` with the attributes given.
Bytes stun(std::uint16_t type, std::optional<std::string> username, bool use_candidate = false) {
    Bytes attrs;
    if (username) {
        // The attribute states the length without padding, while its bytes are padded to a
        // multiple of four: "ours:theirs" states 11 and takes 12. The length is written in one
        // byte, so names must stay under 256 characters.
        const std::size_t len = username->size();
        attrs.insert(attrs.end(), {0x00, 0x06, 0, static_cast<std::uint8_t>(len)});
        attrs.insert(attrs.end(), username->begin(), username->end());
        while (attrs.size() % 4) attrs.push_back(0);
    }
    if (use_candidate) attrs.insert(attrs.end(), {0x00, 0x25, 0, 0});
    // The header's length counts the padded attributes and not the header, and has to fit in one
    // byte as well.
    Bytes m = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0,
               static_cast<std::uint8_t>(attrs.size()), 0x21, 0x12, 0xA4, 0x42};
    m.insert(m.end(), 12, 7);
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
}

TEST(PathTraffic, KindsByTheFirstByte) {
    // Pairs on either side of an edge: 19 and 20, 63 and 64, 191 and 192. An empty datagram has no
    // first byte and is Other.
    const std::pair<Bytes, DatagramKind> rows[] = {
        {{}, DatagramKind::Other},      {{0}, DatagramKind::Stun},   {{3}, DatagramKind::Stun},
        {{19}, DatagramKind::Other},    {{20}, DatagramKind::Dtls},  {{63}, DatagramKind::Dtls},
        {{64}, DatagramKind::Other},    {{128}, DatagramKind::Media}, {{191}, DatagramKind::Media},
        {{192}, DatagramKind::Other},
    };
    for (const auto& [bytes, kind] : rows) {
        // Reading bytes[0] of the empty row would be undefined, so it is labelled -1. The int also
        // makes the other bytes print as numbers.
        EXPECT_EQ(datagram_kind(bytes), kind) << (bytes.empty() ? -1 : bytes[0]);
    }
}

TEST(PathTraffic, TheDtlsWalkersTexts) {
    // In "CH Malformed" the second record claims 40 bytes and has 4: the hello already read stays,
    // and the fault is added. Five bytes are fewer than a message header, so that row is malformed
    // outright. In epoch 1 a handshake record is only noted as Enc and an alert loses its number.
    // A handshake type without a name is shown by number, and 40 falls into "hs>24".
    const std::pair<const char*, Bytes> rows[] = {
        {"CH", record(22, 0, message(1))},
        {"CH", record(22, 0, message(1, 100))},  // a later fragment counts no second hello
        {"SH Cert SKE CR SHD",
         cat({record(22, 0, cat({message(2), message(11), message(12)})), record(22, 0, cat({message(13), message(14, 0, 0)}))})},
        {"CH Malformed", cat({record(22, 0, message(1)), record(22, 0, Bytes(4, 0), 40)})},
        {"Malformed", record(22, 0, Bytes(5, 0))},
        {"Alert(40)", record(21, 0, {2, 40})},
        {"Alert", record(21, 1, {9, 9, 9, 9})},
        {"CCS Enc", cat({record(20, 0, {1}), record(22, 1, Bytes(24, 3))})},
        {"App", record(23, 1, Bytes(30, 1))},
        {"D13", Bytes{0x2F, 1, 2, 3}},
        {"hs>24", record(22, 0, message(40))},
        {"hs5", record(22, 0, message(5))},
        {"-", record(24, 0, {1})},  // no type the walk knows: only malformed
    };
    for (const auto& [text, bytes] : rows) {
        const std::string got = dtls_content_text(read_dtls_content(bytes));
        // In the table "-" only marks this row, which expects Malformed. As a real result "-"
        // stands for no content at all, checked after the loop.
        if (std::string_view(text) == "-") {
            EXPECT_EQ(got, "Malformed");
        } else {
            EXPECT_EQ(got, text);
        }
    }
    EXPECT_EQ(dtls_content_text(DtlsContent{}), "-");
}

TEST(PathTraffic, TheDtlsSummaryOfOneWay) {
    PathTraffic t;
    const auto viewer = addr("10.0.0.1:5000");
    EXPECT_EQ(dtls_summary(t, Way::In, t0), "-");
    // Three ClientHellos of 450, 450 and 450 bytes.
    const Bytes hello = record(22, 0, message(1, 0, 450 - 13 - 12));
    (void)account_datagram(t, Way::In, std::nullopt, viewer, hello, t0 + 510ms);
    (void)account_datagram(t, Way::In, std::nullopt, viewer, hello, t0 + 700ms);
    (void)account_datagram(t, Way::In, std::nullopt, viewer, hello, t0 + 890ms);
    // Three packets of 450 bytes make 1350 in all, with 450 as the largest. The first and last
    // came 510 and 890 ms after t0.
    EXPECT_EQ(dtls_summary(t, Way::In, t0), "3p/1350B<=450 @0.51-0.89s {CHx3}");
    // The two ways are counted apart, so incoming traffic leaves the outgoing summary empty.
    EXPECT_EQ(dtls_summary(t, Way::Out, t0), "-");
    const std::string paths = describe_paths(t, viewer, {}, t0);
    EXPECT_EQ(paths, "10.0.0.1:5000 unknown*: out -; in dtls 3p/1350B<=450 @0.51-0.89s {CHx3}");
}

TEST(PathTraffic, FirstsOfPathAndEverAndTheThirtyThirdAddress) {
    PathTraffic t;
    const Bytes hello = record(22, 0, message(1));
    auto a = account_datagram(t, Way::In, std::nullopt, addr("10.0.0.1:1"), hello, t0);
    EXPECT_TRUE(a.first_of_path && a.first_ever);
    auto again = account_datagram(t, Way::In, std::nullopt, addr("10.0.0.1:1"), hello, t0);
    EXPECT_FALSE(again.first_of_path || again.first_ever);
    auto other = account_datagram(t, Way::In, std::nullopt, addr("10.0.0.2:1"), hello, t0);
    // A new remote is the first on its own path, but the table as a whole has seen such a datagram
    // before.
    EXPECT_TRUE(other.first_of_path);
    EXPECT_FALSE(other.first_ever);
    // Addresses 3 to 32 join the two above and fill the table to its bound.
    for (int i = 3; i <= 32; ++i) {
        (void)account_datagram(t, Way::In, std::nullopt, *SocketAddr::parse(fmt::format("10.0.0.{}:1", i)), Bytes{0x80}, t0);
    }
    ASSERT_EQ(t.entries.size(), 32u);
    // The 33rd address gets no entry, so it is not called the first of its path even though it is
    // new. Its datagram goes into the overflow counters instead.
    auto past = account_datagram(t, Way::In, std::nullopt, addr("10.0.1.1:1"), hello, t0);
    EXPECT_FALSE(past.first_of_path);
    EXPECT_EQ(t.entries.size(), 32u);
    EXPECT_EQ(t.overflow[1][1].count, 1u);
    // Adds to the unparsed number alone: the text still speaks of one datagram.
    count_unparsed(t, addr("10.0.1.1:1"));
    EXPECT_NE(describe_paths(t, std::nullopt, {}, t0).find("| 1 datagrams on addresses past the first 32 (1 unparsed)"),
              std::string::npos);
}

TEST(PathTraffic, OnlyRequestsNamingOurFragmentAreTheViewersChecks) {
    PathTraffic t;
    t.local_ufrag = "ours";
    const auto viewer = addr("10.0.0.1:5000");
    struct Row {
        const char* what;
        Bytes datagram;
        // Running totals, as all rows feed one table: the third row's own request leaves the two
        // foreign ones standing.
        std::uint32_t requests, nominations, foreign;
    };
    // A request is ours when its username starts with local_ufrag before the colon. One without a
    // username cannot match and is foreign, and a foreign request does not count as a nomination
    // even if it carries that attribute.
    const Row rows[] = {
        {"an older generation's", stun(0x0001, "old:theirs", true), 0, 0, 1},
        {"one without a USERNAME, nominating", stun(0x0001, std::nullopt, true), 0, 0, 2},
        {"ours, nominating", stun(0x0001, "ours:theirs", true), 1, 1, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        (void)account_datagram(t, Way::In, std::nullopt, viewer, row.datagram, t0 + 1s);
        // The rows share one remote address, so there is a single entry to look at.
        const auto& e = t.entries.at(0);
        EXPECT_EQ(e.stun[1].requests, row.requests);
        EXPECT_EQ(e.stun[1].nominations, row.nominations);
        EXPECT_EQ(e.stun[1].foreign_ufrag, row.foreign);
        // Foreign requests leave this time unset; only a check that is ours starts it.
        EXPECT_EQ(e.stun_in_first_at.has_value(), row.requests > 0);
        EXPECT_EQ(e.last_nomination_at.has_value(), row.nominations > 0);
    }
    EXPECT_EQ(stun_sources(t), 1u);
}

TEST(PathTraffic, ChecksCountAsUnansweredOnlyOnceSomethingCameBack) {
    PathTraffic t;
    const auto viewer = addr("10.0.0.1:5000");
    const auto local = addr("10.0.0.2:6000");
    // Three checks with nothing back leave the count at 0, since a remote that has not answered
    // yet is not one that stopped answering.
    for (int i = 0; i < 3; ++i) (void)account_datagram(t, Way::Out, local, viewer, stun(0x0001, "theirs:ours"), t0);
    EXPECT_EQ(t.entries[0].unanswered, 0u);
    (void)account_datagram(t, Way::In, std::nullopt, viewer, stun(0x0101, std::nullopt), t0 + 1s);
    (void)account_datagram(t, Way::Out, local, viewer, stun(0x0001, "theirs:ours"), t0 + 2s);
    (void)account_datagram(t, Way::Out, addr("10.0.0.3:6000"), viewer, stun(0x0001, "theirs:ours"), t0 + 3s);
    // The checks at 2 s and 3 s follow the reply at 1 s and count. They leave from different local
    // addresses, yet add up on the one remote.
    EXPECT_EQ(t.entries[0].unanswered, 2u);
    // Seen from 4 s: the first unanswered check, at 2 s, is 2000 ms old and the reply, at 1 s, is
    // 3000 ms old.
    EXPECT_EQ(describe_path(t, viewer, {}, t0 + 4s),
              "10.0.0.1:5000 unknown: checks unanswered 2 over 2000 ms, replies 1 (last 3000 ms ago), nominated 0x, "
              "last stun in 3000 ms ago, dtls in 0, rtp in 0");
    EXPECT_NE(describe_paths(t, std::nullopt, {}, t0).find("via 10.0.0.2:6000,10.0.0.3:6000"), std::string::npos);
    EXPECT_EQ(describe_path(t, addr("10.9.9.9:1"), {}, t0), "10.9.9.9:1 unknown: not counted");
    // Clears the STUN evidence and takes the new fragment, but the remote keeps its entry.
    restart_stun_evidence(t, "new");
    EXPECT_EQ(t.entries[0].unanswered, 0u);
    EXPECT_FALSE(t.entries[0].stun_in_first_at);
    EXPECT_EQ(t.local_ufrag, "new");
}

TEST(DtlsStallVerdict, TheWordFromTheCountersAndTheNominatedPath) {
    const auto nominated = addr("203.0.113.5:61000");
    const auto other = addr("198.51.100.7:4000");
    const base::Instant now = t0 + 10s;
    // One message for each stage: the client's hello, the server's answer to it, and a message of
    // the client's second flight.
    const Bytes hello = record(22, 0, message(1));
    const Bytes flight = record(22, 0, message(2));
    const Bytes second = record(22, 0, message(16));
    struct Row {
        const char* name;
        const char* role;
        std::function<void(PathTraffic&)> fill;
        // Without a path the verdict rests on the counters alone; with one, the age of its STUN
        // traffic matters too.
        std::optional<SocketAddr> path;
        const char* word;
    };
    // Two hellos in against four flights out. For a server this reads as "viewer_resends_hello",
    // unless evidence from the nominated path changes the word.
    auto base = [&](PathTraffic& t) {
        for (int i = 0; i < 4; ++i) (void)account_datagram(t, Way::Out, std::nullopt, other, flight, t0);
        (void)account_datagram(t, Way::In, std::nullopt, other, hello, t0);
        (void)account_datagram(t, Way::In, std::nullopt, other, hello, t0);
    };
    // Adds one STUN reply on each path, with its own age. The other path counts as active at 1200
    // ms and no longer at 1500 ms; the nominated one is silent at 3 s and not at 1 s.
    auto silent_nominated = [&](PathTraffic& t, base::Duration other_age, base::Duration own_age) {
        base(t);
        (void)account_datagram(t, Way::In, std::nullopt, other, stun(0x0101, std::nullopt), now - other_age);
        (void)account_datagram(t, Way::In, std::nullopt, nominated, stun(0x0101, std::nullopt), now - own_age);
    };
    const Row rows[] = {
        {"nothing received", "server", [](PathTraffic&) {}, std::nullopt, "nothing_from_viewer"},
        {"a hello and no reply", "server",
         [&](PathTraffic& t) { (void)account_datagram(t, Way::In, std::nullopt, other, hello, t0); }, std::nullopt,
         "no_reply_sent"},
        {"hellos again and again", "server", base, std::nullopt, "viewer_resends_hello"},
        {"one hello", "server",
         [&](PathTraffic& t) {
             (void)account_datagram(t, Way::Out, std::nullopt, other, flight, t0);
             (void)account_datagram(t, Way::In, std::nullopt, other, hello, t0);
         },
         std::nullopt, "viewer_silent_after_hello"},
        {"a second flight, even on a silent nominated path", "server",
         [&](PathTraffic& t) {
             // The path evidence alone would give "nominated_path_silent"; the second flight takes
             // precedence over it.
             silent_nominated(t, 1200ms, 3s);
             (void)account_datagram(t, Way::In, std::nullopt, other, second, t0);
         },
         nominated, "second_flight_stuck"},
        {"the viewer talks elsewhere", "server", [&](PathTraffic& t) { silent_nominated(t, 1200ms, 3s); }, nominated,
         "nominated_path_silent"},
        {"DTLS arrives on the nominated path", "server",
         [&](PathTraffic& t) {
             // One DTLS record on the nominated path rules out the silent verdict, even though it
             // came 10 s before `now`.
             silent_nominated(t, 1200ms, 3s);
             (void)account_datagram(t, Way::In, std::nullopt, nominated, hello, t0);
         },
         nominated, "viewer_resends_hello"},
        {"the nominated path's own STUN is fresh too", "server",
         [&](PathTraffic& t) { silent_nominated(t, 1200ms, 1s); }, nominated, "viewer_resends_hello"},
        {"elsewhere 1.5 s ago is not lately", "server", [&](PathTraffic& t) { silent_nominated(t, 1500ms, 3s); },
         nominated, "viewer_resends_hello"},
        {"three unanswered checks", "server",
         [&](PathTraffic& t) {
             // At 1500 ms the other path no longer counts as active, so the unanswered checks
             // decide. They come after the nominated path's reply of 3 s ago, as they must to be
             // counted, and three are enough.
             silent_nominated(t, 1500ms, 3s);
             for (int i = 0; i < 3; ++i) {
                 (void)account_datagram(t, Way::Out, std::nullopt, nominated, stun(0x0001, "x:y"), now - 1600ms);
             }
         },
         nominated, "nominated_path_silent"},
        {"two unanswered checks", "server",
         [&](PathTraffic& t) {
             // The same set-up with one check fewer falls back to the verdict of the base traffic.
             silent_nominated(t, 1500ms, 3s);
             for (int i = 0; i < 2; ++i) {
                 (void)account_datagram(t, Way::Out, std::nullopt, nominated, stun(0x0001, "x:y"), now - 1600ms);
             }
         },
         nominated, "viewer_resends_hello"},
        {"a client that sent nothing", "client",
         [&](PathTraffic& t) { (void)account_datagram(t, Way::In, std::nullopt, other, hello, t0); }, std::nullopt,
         "no_hello_sent"},
        {"a client heard nothing", "client",
         [&](PathTraffic& t) { (void)account_datagram(t, Way::Out, std::nullopt, other, hello, t0); }, std::nullopt,
         "nothing_from_viewer"},
        {"a role not known", "unknown", base, std::nullopt, "unclear"},
    };
    for (const auto& row : rows) {
        PathTraffic t;
        row.fill(t);
        // The role decides how the counters are read: the base traffic that means resent hellos to
        // a server is "unclear" when the role is not known.
        EXPECT_EQ(dtls_stall_verdict(row.role, t, row.path, now).word, row.word) << row.name;
    }
}

}  // namespace
}  // namespace halvern::transport::webrtc
