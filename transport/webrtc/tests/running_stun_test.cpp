// The discovery that outlives the answer, against coturn: a mapping that
// comes only after the answer is trickled as a late candidate; after an ICE
// restart the rediscovery trickles a changed mapping in place of the old
// one, and an unchanged one not at all. Two servers on two addresses of `lo`
// in a namespace of the test's own give two mappings of one socket.

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/runtime.hpp"
#include "transport/stun/tests/coturn.hpp"
#include "transport/webrtc/tests/fresh_netns.hpp"
#include "transport/webrtc/tests/peer_harness.hpp"

namespace halvern::transport::webrtc::test {
namespace {

constexpr std::uint16_t kStunPort = 3478;
const std::string kFirstServer = "10.1.0.1";
const std::string kSecondServer = "10.2.0.1";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The viewer's offer again with fresh ICE credentials: an ICE restart.
std::string restart_offer(const std::string& offer, const BrowserPeer& viewer, int generation) {
    const auto& creds = viewer.ice.local_credentials();
    std::string text = replace_all(offer, "a=ice-ufrag:" + creds.ufrag,
                                   fmt::format("a=ice-ufrag:{}{}", creds.ufrag, generation));
    return replace_all(text, "a=ice-pwd:" + creds.pass, fmt::format("a=ice-pwd:{}{}", creds.pass, generation));
}

// Events until a local candidate; every answer on the way is counted.
std::optional<event::LocalCandidate> next_candidate(PeerHandles& handles, int& answers) {
    const auto until = base::rt::system_timers().after(6s);
    for (;;) {
        auto got = handles.events.blocking_recv(until);
        if (!got) return std::nullopt;
        if (auto* c = std::get_if<event::LocalCandidate>(&*got)) return *c;
        if (std::holds_alternative<event::Answer>(*got)) ++answers;
    }
}

// The rest of the account's line that starts with `start`.
std::string line_of(const std::string& account, const std::string& start) {
    const auto at = account.find(start);
    if (at == std::string::npos) return "<no line>";
    const auto from = at + start.size();
    return account.substr(from, account.find('\n', from) - from);
}

bool wait_for_line(log::CaptureSink& sink, std::string_view part) {
    for (int i = 0; i < 600; ++i) {
        if (!sink.containing(part).empty()) return true;
        ::usleep(10'000);  // coturn is a process of its own: real time
    }
    return false;
}

// The whole run inside the namespace; its account as lines of text.
std::string run_late_and_changed_mappings() {
    std::string out;
    base::rt::Runtime runtime({.workers = 2});
    log::ScopedCapture logs;
    base::SeededRandom random(5);
    platform::SimTimerResolution timer_system;
    transport::timer::TimerBook book(transport::timer::read_timer_policy(std::nullopt), timer_system);
    BrowserPeer viewer(9, base::system_clock());
    // Relays only: the answer waits for a mapping, at most the short
    // budget this test gives it.
    const std::string offer = relay_only_offer(viewer, PeerHarness::kViewer);

    auto bound = udp::UdpSocket::bind(runtime.executor(), addr("0.0.0.0:0"));
    if (!bound) return "bind: " + bound.error().display();
    const std::uint16_t port = bound->local_addr()->port;
    PeerOptions options;
    options.host_ips = std::vector<IpAddr>{addr("10.9.9.9:1").ip};
    options.srflx_wait = 300ms;
    PeerEnvironment env{runtime.executor(), base::rt::system_timers(), runtime.blocking(), random, book};
    const std::vector<std::string> servers{fmt::format("{}:{}", kFirstServer, kStunPort),
                                           fmt::format("{}:{}", kSecondServer, kStunPort)};
    auto made = runtime
                    .spawn("set-up", start_webrtc_peer(env, offer, socket::PeerSocket(std::move(*bound)), port, servers,
                                                       std::move(options)))
                    .blocking_join(base::rt::system_timers().after(10s));
    if (!made || !*made) return "set-up failed";
    PeerHandles& handles = **made;
    out += fmt::format("answer srflx: {}\n", handles.answer.find("typ srflx") != std::string::npos);

    // The first server comes up after the answer went out.
    auto first = stun::test::start_coturn(kStunPort, kFirstServer);
    if (!first) return "coturn is not installed";
    int answers = 0;
    auto late = next_candidate(handles, answers);
    out += fmt::format("late: {}\n", late ? late->candidate : "none");
    out += fmt::format("late mid: {}\n", late && late->sdp_mid ? *late->sdp_mid : "none");
    stun::test::stop_coturn(*first);

    // The mapping changes: only the second server answers the restart's
    // rediscovery.
    auto second = stun::test::start_coturn(kStunPort, kSecondServer);
    if (!second) return "coturn did not start again";
    (void)forward_viewer_signal(handles.signals, "test", ViewerSignal{ViewerSignal::Offer{restart_offer(offer, viewer, 2)}});
    auto changed = next_candidate(handles, answers);
    out += fmt::format("changed: {}\n", changed ? changed->candidate : "none");
    const auto trickled = logs->containing("trickling it to the viewer");
    out += fmt::format("replaces: {}\n", trickled.size() == 2 ? trickled[1].field_text("replaces") : "-");
    out += fmt::format("restart answers: {}\n", answers);

    // The same mapping after another restart is not trickled again.
    (void)forward_viewer_signal(handles.signals, "test", ViewerSignal{ViewerSignal::Offer{restart_offer(offer, viewer, 3)}});
    out += fmt::format("unchanged: {}\n", wait_for_line(logs.sink(), "the srflx mapping is unchanged and already offered"));
    out += fmt::format("trickled: {}\n", logs->containing("trickling it to the viewer").size());
    stun::test::stop_coturn(*second);

    handles.closer.close_peer();
    out += fmt::format("ended: {}\n", static_cast<bool>(handles.task.blocking_join(base::rt::system_timers().after(5s))));
    return out;
}

TEST(RunningStun, LateThenChangedMappingsFromCoturn) {
    if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn (turnserver) is not installed";
    const std::vector<std::string> commands{"link set lo up", "addr add " + kFirstServer + "/32 dev lo",
                                            "addr add " + kSecondServer + "/32 dev lo",
                                            "addr add 10.0.0.1/32 dev lo"};
    const auto out = testing::in_fresh_netns(commands, run_late_and_changed_mappings);
    if (!out) GTEST_SKIP() << "no network namespace here";
    // The socket is bound to every address, so each server maps the
    // address it was reached on, at the socket's port.
    ASSERT_EQ(line_of(*out, "answer srflx: "), "false") << *out;
    const std::string late = line_of(*out, "late: ");
    EXPECT_TRUE(late.find(" " + kFirstServer + " ") != std::string::npos && late.find("typ srflx raddr 10.9.9.9") != std::string::npos) << *out;
    EXPECT_EQ(line_of(*out, "late mid: "), "0");
    const std::string changed = line_of(*out, "changed: ");
    EXPECT_TRUE(changed.find(" " + kSecondServer + " ") != std::string::npos && changed.find("typ srflx") != std::string::npos) << *out;
    EXPECT_TRUE(line_of(*out, "replaces: ").starts_with(kFirstServer + ":")) << *out;
    EXPECT_EQ(line_of(*out, "restart answers: "), "1") << *out;
    EXPECT_EQ(line_of(*out, "unchanged: "), "true") << *out;
    EXPECT_EQ(line_of(*out, "trickled: "), "2") << *out;
    EXPECT_EQ(line_of(*out, "ended: "), "true") << *out;
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
