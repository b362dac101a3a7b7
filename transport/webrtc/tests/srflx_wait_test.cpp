/*
 * Checks how long an answer waits for a server-reflexive candidate and what the wait hands back.
 * The plan is tested as a plain call on the candidates of a made-up offer. The wait itself runs
 * through `Harness` on a real runtime, a loopback socket and the system timers, against a local
 * STUN responder whose answer function decides the mapping or stays silent. Log lines are part of
 * the expected result, so each test opens its capture before calling the code.
 */
#include "transport/webrtc/srflx_wait.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "transport/stun/tests/stun_responder.hpp"

namespace halvern::transport::webrtc {
namespace {

using namespace std::chrono_literals;
using base::rt::Awaitable;
using pelago::ice::Candidate;

// Takes candidates without their `a=` prefix and adds it. The ufrag vw01 is what the wait tests
// later expect in `hold_clock`, and an empty list gives an offer with no candidate lines.
std::string offer_with(std::vector<std::string> candidates) {
    std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:vw01\r\n";
    for (const auto& c : candidates) sdp += "a=" + c + "\r\n";
    return sdp;
}
const std::string kRelay = "candidate:1 1 udp 41885439 198.51.100.1 3478 typ relay raddr 0.0.0.0 rport 0";
const std::string kRelay2 = "candidate:2 1 udp 41885439 198.51.100.2 3478 typ relay raddr 0.0.0.0 rport 0";
const std::string kHost = "candidate:3 1 udp 2122260223 10.0.0.9 5000 typ host";
// Its type is host, but the address is a .local name. Beside a relay it leaves the viewer counted
// as relay-only, whereas `kHost`, with a literal address, does not.
const std::string kMdns = "candidate:4 1 udp 2122260223 abc.local 5000 typ host";

ViewerCandidates mix_of(const std::string& offer) {
    ViewerCandidates v;
    start_mix_from_offer(v, parse_offer_candidates(offer));
    return v;
}

// Only the Required need gets the full 4500 ms passed in. The other three needs are cut to 1500
// ms, whether the reason lies with this PC's address or with what the viewer offered.
TEST(SrflxWaitPlan, TheNeedDecidesTheBudget) {
    log::ScopedCapture logs;
    struct Row {
        const char* name;
        std::vector<std::string> offered;
        bool public_host;
        std::optional<SrflxNeed> need;
        base::Duration budget;
    } rows[] = {
        {"relays only", {kRelay, kRelay2}, false, SrflxNeed::Required, 4500ms},
        {"relays and mDNS names only", {kRelay, kMdns}, false, SrflxNeed::Required, 4500ms},
        {"relays on a PC with a public address", {kRelay}, true, SrflxNeed::PublicHost, 1500ms},
        {"no candidate in the offer", {}, false, SrflxNeed::ViewerUnknown, 1500ms},
        {"a host candidate beside the relay", {kRelay, kHost}, false, SrflxNeed::ViewerNotRelayOnly, 1500ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The leading false and the server count of 1 are the values that let a plan come back.
        // The calls after the loop change them one at a time to get none.
        auto plan = plan_srflx_wait(false, 1, row.public_host, mix_of(offer_with(row.offered)), 4500ms);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->need, row.need);
        EXPECT_EQ(plan->budget, row.budget);
    }
    auto lines = logs->containing("STUN: how long the answer waits for a srflx candidate");
    // One line per row, in table order, so `lines[0]` belongs to the row with two relays. The
    // assertion also guards the indexing below.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].field_text("need"), "required");
    EXPECT_EQ(lines[0].field_text("viewer_relays"), "2");
    EXPECT_EQ(lines[0].field_text("budget_ms"), "4500");

    // No plan means no wait at all, and each of the two reasons has its own log line, so a log
    // shows which one applied.
    EXPECT_FALSE(plan_srflx_wait(true, 1, false, {}, 4500ms));
    EXPECT_EQ(logs->count("the answer offers only the host socket's relayed address"), 1u);
    EXPECT_FALSE(plan_srflx_wait(false, 0, false, {}, 4500ms));
    EXPECT_EQ(logs->containing("no STUN server in the session's ICE config").size(), 1u);
}

struct Harness {
    base::rt::Runtime runtime{{.workers = 2}};
    base::SeededRandom random{5};
    std::vector<Candidate> offered;
    bool keep = true;
    // The candidate is recorded before `keep` is looked at, so a refused one can still be
    // inspected. The lambda holds `this`, so a Harness must stay where it was built.
    OfferLocalCandidate offer = [this](Candidate c) -> std::optional<Candidate> {
        offered.push_back(c);
        if (!keep) return std::nullopt;
        return c;
    };

    SrflxWaitOutcome run(SrflxWaitInput input, const ViewerCandidates& mix, base::Duration* took = nullptr) {
        // The closure has a name because a coroutine lambda keeps its captures in the closure, not
        // in its own frame. A temporary would be gone by the time the body resumes.
        auto body = [&]() -> Awaitable<SrflxWaitOutcome> {
            // Port 0 lets the system choose, so parallel runs do not collide. The 50000 that the
            // tests pass in the input is therefore not this socket's port; it only has to show up
            // as the candidate's rport.
            auto s = udp::UdpSocket::bind(runtime.executor(), SocketAddr{IpAddr::v4(127, 0, 0, 1), 0});
            EXPECT_TRUE(s);
            socket::PeerSocket sock(std::move(*s));
            auto& timers = base::rt::system_timers();
            auto start = timers.now();
            auto out = co_await wait_for_answer_srflx(
                input, mix,
                SrflxWaitContext{sock, offer, runtime.executor(), runtime.blocking(), timers,
                                 stun::TransactionIds(base::system_clock(), random)});
            // Measured inside the coroutine, so the time to start the runtime and schedule the
            // task does not count against the limits a test sets.
            if (took) *took = timers.now() - start;
            co_return out;
        };
        auto done = runtime.spawn("wait", body()).blocking_join(base::rt::system_timers().after(10s));
        EXPECT_TRUE(done);
        return std::move(*done);
    }
};

stun::testing::Answer mapping_to(std::vector<std::uint8_t> xor_mapped) {
    // The bytes are captured by value because the returned function is used after this call has
    // ended. The request number is ignored, so every request gets the same mapping.
    return [xor_mapped](int, std::span<const std::uint8_t> req) -> std::optional<std::vector<std::uint8_t>> {
        return stun::testing::reply_to(req, 0x0101, xor_mapped);
    };
}
// XOR-MAPPED-ADDRESS of 127.0.0.1:40000.
const std::vector<std::uint8_t> kMappedLoopback = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x9c ^ 0x21, 0x40 ^ 0x12,
                                                   127 ^ 0x21, 0 ^ 0x12, 0 ^ 0xA4, 1 ^ 0x42};

TEST(AnswerSrflxWait, AMappingBecomesTheAnswersCandidateUnlessItIsTheMachinesOwn) {
    log::ScopedCapture logs;
    struct Row {
        const char* name;
        std::vector<IpAddr> own;
        bool keep;
        bool kept_candidate;
        std::string line;
    } rows[] = {
        {"a public mapping", {IpAddr::v4(10, 0, 0, 5)}, true, true,
         "srflx candidate 203.0.113.7:40000 (via {})"},
        {"refused as redundant", {IpAddr::v4(10, 0, 0, 5)}, false, false,
         "pelago refused the srflx candidate as redundant"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness setup;
        setup.keep = row.keep;
        auto server = stun::testing::start_responder(setup.runtime, mapping_to(stun::testing::kMapped));
        auto offer = offer_with({kRelay});
        auto out = setup.run({offer, {server.addr.to_string()}, false, false, 4500ms, row.own, IpAddr::v4(10, 0, 0, 5), 50000},
                             mix_of(offer));
        // Exactly one candidate is offered in both rows. A refusal comes from the callback's
        // answer, after the candidate has been built in full.
        ASSERT_EQ(setup.offered.size(), 1u);
        EXPECT_EQ(setup.offered[0].to_sdp(),
                  "candidate:2 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 10.0.0.5 rport 50000");
        EXPECT_EQ(out.local_srflx.has_value(), row.kept_candidate);
        // Once a mapping has arrived there is no discovery to carry on, even if the candidate made
        // from it was refused.
        EXPECT_FALSE(out.discovery);
        ASSERT_TRUE(out.hold_clock);  // relay-only
        EXPECT_EQ(out.hold_clock->ufrag, "vw01");
        // The placeholder is filled with the responder's address, and the row without one ignores
        // the extra argument. The capture spans all rows, and the count of 1 holds because the
        // rows expect different texts.
        EXPECT_EQ(logs->containing(fmt::format(fmt::runtime(row.line), server.addr.to_string())).size(), 1u);
    }
    // A server that sees the machine's own address: no candidate at all.
    Harness setup;
    auto server = stun::testing::start_responder(setup.runtime, mapping_to(kMappedLoopback));
    auto offer = offer_with({kHost});
    auto out = setup.run({offer, {server.addr.to_string()}, false, false, 4500ms, {IpAddr::v4(127, 0, 0, 1)},
                          IpAddr::v4(127, 0, 0, 1), 50000},
                         mix_of(offer));
    EXPECT_TRUE(setup.offered.empty());
    EXPECT_FALSE(out.local_srflx);
    EXPECT_FALSE(out.hold_clock);
    EXPECT_EQ(logs->containing("STUN: the mapped address is this machine's own").size(), 1u);
}

TEST(AnswerSrflxWait, NoMappingInTimeKeepsADiscoveryThatCanStillAnswer) {
    log::ScopedCapture logs;
    Harness setup;
    // Answers only after the budget: the discovery goes on in the peer.
    auto server = stun::testing::start_responder(setup.runtime, [](int n, std::span<const std::uint8_t> req)
                                                     -> std::optional<std::vector<std::uint8_t>> {
        // Silent for every n below 4. Only two requests go out within the 600 ms budget, so none
        // is answered in time, while a later one still could be.
        if (n < 4) return std::nullopt;
        return stun::testing::reply_to(req, 0x0101, stun::testing::kMapped);
    });
    auto offer = offer_with({kRelay});
    base::Duration took{};
    // A relay-only viewer waits the whole `srflx_wait`, here made short.
    auto out = setup.run({offer, {server.addr.to_string()}, false, false, 600ms, {}, IpAddr::v4(10, 0, 0, 5), 50000},
                         mix_of(offer), &took);
    // The lower bound shows that the whole budget was spent. The upper one is loose, since this
    // runs on real time and a busy machine may be slow.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_TRUE(setup.offered.empty());
    // The unfinished discovery is handed back with its attempts counted, so whoever takes it over
    // can continue it instead of starting again.
    ASSERT_TRUE(out.discovery);
    EXPECT_EQ(out.discovery->purpose, "answer");
    EXPECT_EQ(out.discovery->restarts, 0u);
    EXPECT_EQ(stun::total_attempts(out.discovery->discovery), 2u);  // at 0 and 250 ms
    auto warn = logs->containing("STUN: no srflx candidate within the answer's budget");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field_text("cause"), "timeout");
    EXPECT_EQ(warn[0].field_text("budget_ms"), "600");

    // Nothing left to try: every server failed its lookup.
    Harness none;
    // No responder is needed: the only server is an IPv6 literal, while `run` binds an IPv4
    // socket. The expected cause is dns, not timeout, and there is no discovery to hand back.
    auto gone = none.run({offer, {"[::1]:3478"}, false, false, 600ms, {}, IpAddr::v4(10, 0, 0, 5), 50000}, mix_of(offer));
    EXPECT_FALSE(gone.discovery);
    auto lines = logs->containing("STUN: no srflx candidate and nothing left to try");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("cause"), "dns");
}

}  // namespace
}  // namespace halvern::transport::webrtc
