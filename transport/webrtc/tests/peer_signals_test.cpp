// Re-offers and ICE restarts on a running peer, and the answer's hold for a
// server-reflexive candidate, on a scripted session whose remote
// credentials change as each case needs.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/log/capture_sink.hpp"
#include "transport/webrtc/peer_steering.hpp"
#include "transport/webrtc/detail/peer_candidates.hpp"
#include "transport/webrtc/tests/scripted_peer.hpp"

namespace halvern::transport::webrtc::test {
namespace {

const pelago::ice::IceCreds kFirst{"first", "pass-one-pass-one-pass"};
const pelago::ice::IceCreds kSecond{"second", "pass-two-pass-two-pass"};

struct Signalled {
    explicit Signalled(PeerHarness& h) : harness(h), p(h) {
        p.rtc->busy_for = 0;
        p.rtc->remote_creds = kFirst;
        peer().grace.grace_visible = 20s;
        peer().grace.grace_hidden = 660s;
        peer().stun.hold_budget = 4500ms;
        peer().candidates.current_ufrag = kFirst.ufrag;
    }
    PeerState& peer() { return *p.state; }
    std::optional<SignalEnd> signal(ViewerSignal s) {
        return harness.sim.run(handle_viewer_signal(peer(), *p.channels, std::move(s)));
    }
    std::optional<SignalEnd> offer(std::string sdp, std::optional<pelago::ice::IceCreds> creds = std::nullopt) {
        if (creds) p.rtc->creds_on_accept.push_back(*creds);
        return signal(ViewerSignal{ViewerSignal::Offer{std::move(sdp)}});
    }
    std::size_t answers() {
        while (auto e = p.events->try_recv()) {
            if (std::holds_alternative<event::Answer>(*e)) ++answered;
        }
        return answered;
    }
    void turn() { harness.sim.run(check_held_answer(peer(), *p.channels)); }

    PeerHarness& harness;
    ScriptedPeer p;
    std::size_t answered = 0;
};

// The harness viewer's offer under its own ufrag, with its one candidate
// line, or a relay candidate in its place.
std::string offer_text(PeerHarness& h, std::string_view ufrag, bool relay_only = false, bool crlf = true) {
    std::string sdp = viewer_offer(h.viewer);
    const std::string own = h.viewer.ice.local_credentials().ufrag;
    for (std::size_t at; (at = sdp.find("a=ice-ufrag:" + own)) != std::string::npos;) {
        sdp.replace(at, 12 + own.size(), "a=ice-ufrag:" + std::string(ufrag));
    }
    if (relay_only) {
        const std::size_t at = sdp.find("a=candidate:");
        const std::size_t end = sdp.find("\r\n", at);
        sdp.replace(at, end - at, "a=candidate:9 1 udp 16777215 10.0.0.50 3478 typ relay raddr 0.0.0.0 rport 0");
    }
    if (!crlf) {
        std::string lf;
        for (char c : sdp) {
            if (c != '\r') lf += c;
        }
        sdp = lf;
    }
    return sdp;
}

std::string field_of(log::CaptureSink& sink, std::string_view start, std::string_view field) {
    for (const auto& r : sink.records()) {
        if (r.message.starts_with(start)) return r.field_text(field);
    }
    return "<no line>";
}

TEST(ReOffer, TheSameCredentialsAreAnsweredWithoutARestartAndCountTheirCandidatesOnce) {
    for (bool crlf : {true, false}) {
        SCOPED_TRACE(crlf ? "CRLF" : "LF");
        PeerHarness h;
        Signalled s(h);
        const std::string sdp = offer_text(h, kFirst.ufrag, false, crlf);
        ASSERT_FALSE(s.offer(sdp));  // the first generation's mix
        log::ScopedCapture logs;
        ASSERT_FALSE(s.offer(sdp));
        EXPECT_EQ(s.answers(), 2u);
        EXPECT_EQ(field_of(logs.sink(), "re-offer with unchanged ICE credentials", "offered_candidates"), "1");
        EXPECT_EQ(field_of(logs.sink(), "the re-offer's candidates in this ICE generation's mix", "again"), "1");
        EXPECT_EQ(s.peer().candidates.viewer_other, 1u);
        EXPECT_FALSE(s.peer().grace.grace_ends_at);
    }
}

TEST(ReOffer, AnOfferThatDoesNotParseOrIsRefusedEndsThePeerUnanswered) {
    PeerHarness h;
    Signalled s(h);
    auto end = s.offer("v=0\r\nthis is no offer\r\n");
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->restart_failed);
    EXPECT_FALSE(s.p.rtc->alive());
    PeerHarness h2;
    Signalled s2(h2);
    s2.p.rtc->refuse_offers = true;
    end = s2.offer(offer_text(h2, kFirst.ufrag));
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->restart_failed);
    EXPECT_EQ(s.answers() + s2.answers(), 0u);
}

TEST(IceRestart, OpensPushesOrKeepsTheGraceWindow) {
    struct Row {
        const char* name;
        bool hidden;
        std::optional<base::Duration> opened_ago;
        std::optional<base::Duration> ends_in;
        const char* window;
        base::Duration left;
        const char* window_s;
    };
    const Row rows[] = {
        {"none open, page hidden", true, std::nullopt, std::nullopt, "opened", 660s, "660"},
        {"none open, page visible", false, std::nullopt, std::nullopt, "opened", 20s, "20"},
        {"15 s into a 20 s window", false, 15s, 5s, "pushed", 20s, "35"},
        {"ending later than 20 s from now", false, 15s, 30s, "kept", 30s, "45"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        Signalled s(h);
        h.sim.advance(100s);
        auto& g = s.peer().grace;
        g.grace_page_hidden = row.hidden;
        if (row.opened_ago) {
            g.grace_opened_at = h.now() - *row.opened_ago;
            g.outage_since = g.grace_opened_at;
            g.grace_ends_at = h.now() + *row.ends_in;
        }
        s.peer().paths.withdrawn_remotes.push_back(addr("10.0.0.9:1"));
        log::ScopedCapture logs;
        ASSERT_FALSE(s.offer(offer_text(h, kSecond.ufrag), kSecond));
        EXPECT_EQ(field_of(logs.sink(), "ICE restart applied:", "window"), row.window);
        EXPECT_EQ(field_of(logs.sink(), "ICE restart applied:", "window_s"), row.window_s);
        ASSERT_TRUE(g.grace_ends_at);
        EXPECT_EQ(*g.grace_ends_at, h.now() + row.left);
        EXPECT_TRUE(g.restart_applied_at);
        EXPECT_EQ(s.peer().candidates.current_ufrag, kSecond.ufrag);
        EXPECT_TRUE(s.peer().paths.withdrawn_remotes.empty());
        EXPECT_EQ(s.answers(), 1u);
    }
}

// A relay-only viewer, no public address and a STUN server: a restart's
// answer waits for the discovery it starts.
struct HeldCase {
    explicit HeldCase(PeerHarness& h) : s(h) {
        s.peer().stun.stun_servers = {"127.0.0.1:3478"};
        EXPECT_FALSE(s.offer(offer_text(h, kFirst.ufrag, true)));
        EXPECT_EQ(s.answers(), 1u);  // no discovery yet: it goes at once
        EXPECT_FALSE(s.offer(offer_text(h, kSecond.ufrag, true), kSecond));
    }
    Signalled s;
};

TEST(HeldAnswer, ARelayOnlyViewersRestartHoldsItsAnswerUntilAReleaseWord) {
    struct Row {
        const char* name;
        std::function<void(PeerHarness&, Signalled&)> then;
        const char* why;
    };
    const Row rows[] = {
        {"a trickled host candidate",
         [](PeerHarness&, Signalled& s) {
             ASSERT_FALSE(s.signal(ViewerSignal{IceCandidate{"candidate:1 1 udp 2122260223 10.0.0.9 5000 typ host",
                                                             std::string("0"), std::uint16_t{0}, std::nullopt}}));
         },
         "viewer_not_relay_only"},
        {"the budget", [](PeerHarness& h, Signalled&) { h.sim.advance(4500ms); }, "budget"},
        {"the discovery over", [](PeerHarness&, Signalled& s) { s.peer().stun.discovery.reset(); }, "discovery_ended"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        log::ScopedCapture logs;
        HeldCase c(h);
        ASSERT_TRUE(c.s.peer().stun.held_answer);
        EXPECT_EQ(c.s.answers(), 1u);
        EXPECT_EQ(c.s.peer().stun.discovery->purpose, "ice_restart");
        h.sim.advance(1ms);
        c.s.turn();
        EXPECT_TRUE(c.s.peer().stun.held_answer);
        row.then(h, c.s);
        c.s.turn();
        EXPECT_FALSE(c.s.peer().stun.held_answer);
        EXPECT_EQ(c.s.answers(), 2u);
        EXPECT_EQ(logs->containing("answer released").back().field_text("why"), row.why);
    }
}

TEST(HeldAnswer, TheSameOfferAgainInheritsTheHoldsClockAndNewerOffersSupersedeIt) {
    PeerHarness h;
    log::ScopedCapture logs;
    HeldCase c(h);
    h.sim.advance(2s);
    // Sent again while held: the held one is dropped, the clock kept.
    ASSERT_FALSE(c.s.offer(offer_text(h, kSecond.ufrag, true)));
    EXPECT_EQ(field_of(logs.sink(), "restart answer to be held", "clock"), "new");
    EXPECT_EQ(logs->containing("re-sent offer answer to be held").back().field_text("clock"), "superseded");
    EXPECT_EQ(logs->containing("re-sent offer answer to be held").back().field_text("held_before_ms"), "2000");
    h.sim.advance(2500ms);
    c.s.turn();
    EXPECT_EQ(c.s.answers(), 2u);
    // Once more after the budget: out at once, never held past it in all.
    ASSERT_FALSE(c.s.offer(offer_text(h, kSecond.ufrag, true)));
    EXPECT_EQ(c.s.answers(), 3u);
    EXPECT_EQ(logs->containing("re-sent offer answer goes out at once: the answers to this offer before it used up")
                  .back()
                  .field_text("clock"),
              "same_offer");
}

}  // namespace
}  // namespace halvern::transport::webrtc::test

namespace halvern::transport::webrtc::test {
namespace {

// Runs the manual runtime until `done`, while jobs on the blocking pool's
// real threads answer.
bool settle(PeerHarness& h, const std::function<bool()>& done) {
    // Real time only bounds how long the pool's threads may take on a
    // loaded machine; nothing here waits for a timer.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
        h.sim.run_until_idle();
        if (done()) return true;
        std::this_thread::yield();
    }
    return false;
}

// A network of the test's own: who answers from which local address.
struct ScriptedMdns {
    std::map<std::uint32_t, std::uint32_t> answers;  // from -> address
    std::shared_ptr<std::vector<std::uint32_t>> asked = std::make_shared<std::vector<std::uint32_t>>();
    // When set, every query waits for it: the lookup runs on a pool thread,
    // so without it an answer could land before the test has signalled
    // every candidate it means to keep waiting.
    std::shared_future<void> released;
    MdnsQuery query() const {
        return [answers = answers, asked = asked, released = released](
                   std::uint32_t from, const std::string&) -> std::expected<std::uint32_t, mdns::MdnsError> {
            if (released.valid()) released.wait();
            asked->push_back(from);
            auto it = answers.find(from);
            if (it == answers.end()) return std::unexpected(mdns::MdnsError{"", "mdns query timed out"});
            return it->second;
        };
    }
};

IceCandidate mdns_signal(std::string_view name, int port) {
    return IceCandidate{fmt::format("candidate:1 1 udp 2122260223 {} {} typ host", name, port), std::string("0"),
                        std::uint16_t{0}, std::nullopt};
}

TEST(MdnsLookup, TheWaitingCandidatesComeBackResolvedThroughTheSignalQueue) {
    PeerHarness h;
    Signalled s(h);
    ScriptedMdns net;
    net.answers[0x0A000003] = 0x0A000063;  // only the second interface hears a responder
    s.peer().addresses.own_addresses = {*IpAddr::parse("10.0.0.2"), *IpAddr::parse("10.0.0.3")};
    std::promise<void> release;
    net.released = release.get_future().share();
    s.peer().mdns_query = net.query();
    log::ScopedCapture logs;
    for (int port : {5001, 5002, 5003}) EXPECT_FALSE(s.signal(ViewerSignal{mdns_signal("Viewer-1.local", port)}));
    release.set_value();
    auto& queue = s.p.channels->signals.receiver;
    ASSERT_TRUE(settle(h, [&] { return queue.len() == 3; }));
    EXPECT_EQ(*net.asked, (std::vector<std::uint32_t>{0x0A000002, 0x0A000003}));  // one lookup, both interfaces
    EXPECT_EQ(logs->containing("mdns lookup from this interface failed: mdns query timed out").size(), 1u);
    for (int port : {5001, 5002, 5003}) {
        auto got = queue.try_recv();
        ASSERT_TRUE(got);
        const auto& c = std::get<ViewerSignal::Candidate>(got->v);
        EXPECT_EQ(c.candidate, fmt::format("candidate:1 1 udp 2122260223 10.0.0.99 {} typ host", port));
        ASSERT_FALSE(s.signal(std::move(*got)));
    }
    EXPECT_EQ(s.peer().candidates.viewer_other, 3u);
    EXPECT_EQ(s.p.channels->signals.counters->queued.load(), 3u);
    // The name is known now: a later candidate needs no lookup.
    ASSERT_FALSE(s.signal(ViewerSignal{mdns_signal("viewer-1.LOCAL", 5004)}));
    h.sim.run_until_idle();
    EXPECT_EQ(net.asked->size(), 2u);
}

TEST(MdnsLookup, AFailedLookupDropsItsCandidatesAndForgetsTheName) {
    PeerHarness h;
    Signalled s(h);
    ScriptedMdns silent;
    s.peer().mdns_query = silent.query();
    s.peer().addresses.own_addresses = {*IpAddr::parse("10.0.0.2")};
    log::ScopedCapture logs;
    ASSERT_FALSE(s.signal(ViewerSignal{mdns_signal("gone.local", 5001)}));
    ASSERT_TRUE(settle(h, [&] { return !logs->containing("mdns lookup failed, relay only: mdns query timed out").empty(); }));
    EXPECT_EQ(logs->containing("mdns lookup failed, relay only:").back().field_text("candidates"), "1");
    {
        std::lock_guard lock(s.peer().mdns_book->mutex);
        EXPECT_TRUE(s.peer().mdns_book->entries.empty());
    }
    EXPECT_EQ(s.p.channels->signals.receiver.len(), 0u);
    // The next candidate of that name asks again.
    ASSERT_FALSE(s.signal(ViewerSignal{mdns_signal("gone.local", 5002)}));
    ASSERT_TRUE(settle(h, [&] { return silent.asked->size() == 2; }));
}

TEST(MdnsLookup, APeerThatEndedDropsTheRestWithOneLine) {
    PeerHarness h;
    auto book = std::make_shared<MdnsBook>();
    book->entries.emplace("late.local", MdnsBook::Waiting{{mdns_signal("late.local", 1), mdns_signal("late.local", 2),
                                                            mdns_signal("late.local", 3)}});
    auto queue = make_signal_queue(1);
    ScriptedMdns net;
    net.answers[0x0A000002] = 0x0A000063;
    log::ScopedCapture logs;
    auto task = h.sim.spawn("lookup", resolve_mdns_candidate({*IpAddr::parse("10.0.0.2")}, "late.local", "late.local",
                                                            book, queue.handle, h.sim.blocking(), net.query()));
    // One fits; the task waits for room with the second, and the peer ends.
    ASSERT_TRUE(settle(h, [&] { return queue.peer.receiver.len() == 1; }));
    queue.peer.receiver.close();
    { auto gone = std::move(queue.peer); }
    ASSERT_TRUE(settle(h, [&] { return task.try_join().has_value(); }));
    EXPECT_EQ(logs->count("the peer ended before its mdns candidate resolved"), 1u);
    EXPECT_EQ(queue.handle.counters->queued.load(), 1u);
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
