// Headless Chromium as the viewer of our real peer, on loopback alone: its
// page offers a receive-only video line with the "input" and "cursor"
// channels, `start_webrtc_peer` answers on a plain UDP socket, OpenH264
// frames go in on the frame channel and are decoded by the browser, a
// message goes each way on both channels, and the page's `restartIce()`
// is answered by the running peer and the path comes back.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <thread>

#include "base/runtime/runtime.hpp"
#include "encode/h264_encoder.hpp"
#include "media/rtc/tests/moving_picture.hpp"
#include "media/testing/browser.hpp"
#include "transport/udp/udp_socket.hpp"
#include "transport/webrtc/peer_task.hpp"

namespace halvern::transport::webrtc::test {
namespace {

namespace br = pelago::testing::browser;
namespace fs = std::filesystem;
namespace rt = base::rt;
using namespace std::chrono_literals;

struct Viewed {
    bool connected = false;
    bool input_open = false;
    std::vector<std::string> input;
    std::size_t restored = 0;
    bool ice_timeout = false;
};

void serve(const fs::path& browser, int out) {
    if (auto why = br::enter_loopback_namespace()) return br::report(out, "skip", "unshare -rn is not permitted: " + *why);
    const char* data = std::getenv("HALVERN_TEST_DATA");
    const std::string page = br::read_file(fs::path(data ? data : "transport/webrtc/tests/data") / "viewer.html");
    std::string url;
    const int listener = br::listen_loopback("viewer.html", url);
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    auto bound = udp::UdpSocket::bind(runtime.executor(), *SocketAddr::parse("127.0.0.1:0"));
    auto encoder = encode::H264Encoder::build();
    if (listener < 0 || !bound || !encoder) return br::report(out, "error", "no loopback sockets or no encoder");
    (*encoder)->retarget(500, 30);
    const std::uint16_t port = bound->local_addr()->port;
    std::optional<socket::PeerSocket> peer_socket(socket::PeerSocket(std::move(*bound)));

    std::optional<PeerHandles> handles;
    std::string offer;  // outlives the set-up that reads it
    Viewed seen;
    std::uint32_t frame = 0;
    auto next_frame = br::Clock::now();
    char tmpl[] = "/tmp/halvern-peer-viewer-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    const pid_t child = br::start_browser(br::chromium_args(browser, home, url), home);
    bool done = false;
    const auto deadline = br::Clock::now() + 120s;
    while (!done && br::Clock::now() < deadline) {
        pollfd p{listener, POLLIN, 0};
        (void)poll(&p, 1, 5);
        if (handles) {
            while (auto e = handles->events.try_recv()) {
                if (std::holds_alternative<event::Connected>(*e)) seen.connected = true;
                if (std::holds_alternative<event::InputOpen>(*e)) {
                    seen.input_open = true;
                    (void)handles->control.try_send(control::Reliable{{"hello viewer"}});
                }
                if (auto* d = std::get_if<event::InputData>(&*e)) seen.input.emplace_back(d->data.begin(), d->data.end());
                if (auto* k = std::get_if<event::KeyframeRequest>(&*e)) {
                    if (k->by == KeyframeBy::PathRestored) ++seen.restored;
                }
                if (auto* end = std::get_if<event::PeerEnded>(&*e)) seen.ice_timeout = end->end == PeerEnd::IceTimeout;
            }
            if (seen.connected && br::Clock::now() >= next_frame) {
                next_frame = br::Clock::now() + 33ms;
                (void)handles->control.try_send(control::CursorMessage{"hello beat"});
                auto encoded = (*encoder)->encode(pelago::test::moving_picture(frame++));
                if (encoded && *encoded) {
                    EncodedFrame f{std::move((*encoded)->data), std::nullopt, (*encoded)->capture_ms,
                                   (*encoded)->keyframe};
                    (void)handles->frames.try_send(std::move(f));
                }
            }
        }
        if (!(p.revents & POLLIN)) continue;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        if (auto r = br::read_request(fd, br::Clock::now() + 5s)) {
            if (r->method == "GET") {
                br::respond(fd, 200, "text/html", page);
            } else if (r->path == "/offer" && peer_socket) {
                offer = r->body;
                PeerOptions options;
                options.host_ips = std::vector<IpAddr>{*IpAddr::parse("127.0.0.1")};
                auto task = runtime.spawn("set-up", start_webrtc_peer(offer, std::move(*peer_socket), port, {},
                                                                      std::move(options), runtime.blocking()));
                peer_socket.reset();
                auto made = task.blocking_join(rt::system_timers().after(10s));
                if (made && *made) {
                    handles.emplace(std::move(**made));
                    br::respond(fd, 200, "application/sdp", handles->answer);
                } else {
                    br::report(out, "error", "the set-up failed");
                    br::respond(fd, 500, "text/plain", "");
                }
            } else if (r->path == "/reoffer" && handles) {
                (void)forward_viewer_signal(handles->signals, "chromium", ViewerSignal{ViewerSignal::Offer{r->body}});
                // The answer comes back as an event.
                std::string answer;
                const auto until = br::Clock::now() + 5s;
                while (answer.empty() && br::Clock::now() < until) {
                    if (auto e = handles->events.try_recv()) {
                        if (auto* a = std::get_if<event::Answer>(&*e)) answer = a->sdp;
                        if (auto* k = std::get_if<event::KeyframeRequest>(&*e); k && k->by == KeyframeBy::PathRestored) {
                            ++seen.restored;
                        }
                    } else {
                        std::this_thread::sleep_for(1ms);
                    }
                }
                br::report(out, "reoffer", answer.empty() ? "not answered" : "answered");
                br::respond(fd, 200, "application/sdp", answer);
            } else if (r->path == "/result") {
                br::report(out, "viewer", r->body);
                br::respond(fd, 200, "text/plain", "");
            } else {
                br::respond(fd, 200, "text/plain", "");
                done = r->path == "/done";
            }
        }
        close(fd);
    }
    if (!done) br::report(out, "error", "the browser did not finish in time");
    std::sort(seen.input.begin(), seen.input.end());
    std::string inputs;
    for (const auto& i : seen.input) {
        if (!inputs.empty()) inputs += ",";
        inputs += i;
    }
    br::report(out, "peer",
               std::string("connected=") + (seen.connected ? "yes" : "no") +
                   " input_open=" + (seen.input_open ? "yes" : "no") + " input=" + inputs +
                   " restored=" + (seen.restored > 0 ? "yes" : "no") +
                   " ice_timeout=" + (seen.ice_timeout ? "yes" : "no"));
    br::stop_browser(child);
    if (handles) handles->closer.close_peer();
    handles.reset();
    runtime.stop();
    fs::remove_all(home);
}

TEST(ChromiumViewer, ConnectsToOurPeerDecodesItsVideoAndRestartsIce) {
    if (auto why = br::not_here()) GTEST_SKIP() << *why;
    const fs::path browser = "/usr/bin/chromium";
    if (!fs::exists(browser)) GTEST_SKIP() << "no " << browser;
    const auto v = br::run_reporting([&](int out) { serve(browser, out); });
    if (v.skipped) GTEST_SKIP() << *v.skipped;
    const std::map<std::string, std::string> expected{
        {"viewer", "decoded=yes input=hello viewer cursor=hello beat restarted=yes ice=connected"},
        {"reoffer", "answered"},
        // The restart opens a grace window that its path's return closes,
        // with the keyframe that resyncs the picture.
        {"peer", "connected=yes input_open=yes input=hello agent,hello cursor restored=yes ice_timeout=no"},
    };
    EXPECT_EQ(v.cases, expected);
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
