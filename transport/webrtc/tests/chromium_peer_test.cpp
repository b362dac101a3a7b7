// Headless Chromium as the viewer of our real peer, on loopback alone: its
// page offers a receive-only video line with the "input" and "cursor"
// channels, `start_webrtc_peer` answers on a plain UDP socket, OpenH264
// frames go in on the frame channel and are decoded by the browser, a
// message goes each way on both channels, a picture the browser cannot
// decode brings its PLI as the viewer's keyframe request, and the page's
// `restartIce()` is answered by the running peer and the path comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "media/rtc/tests/moving_picture.hpp"
#include "transport/udp/udp_socket.hpp"
#include "transport/webrtc/tests/chromium_viewer.hpp"

namespace halvern::transport::webrtc::test {
namespace {

namespace br = pelago::testing::browser;
namespace fs = std::filesystem;
namespace rt = base::rt;
using namespace std::chrono_literals;

// An IDR slice naming a picture parameter set the viewer was never sent:
// a receiver cannot decode it and has to ask for a keyframe.
EncodedFrame undecodable_frame(std::uint64_t capture_ms) {
    // Start code, IDR slice NAL, then first_mb 0, slice type I (7) and PPS
    // id 5 as Exp-Golomb codes, a stop bit and bytes no decoder can use.
    std::vector<std::uint8_t> data{0, 0, 0, 1, 0x65, 0x88, 0x34, 0x12, 0x34, 0x56, 0x78};
    return EncodedFrame{std::move(data), std::nullopt, capture_ms, false};
}

struct Viewed {
    bool connected = false;
    bool input_open = false;
    std::vector<std::string> input;
    std::size_t restored = 0;
    std::size_t viewer_keyframes = 0;
    bool ice_timeout = false;
};

void serve(const fs::path& browser, int out) {
    auto rig = ViewerRig::open(out, browser, "viewer.html", "transport/webrtc/tests/data");
    if (!rig) return;
    rig->encoder->retarget(500, 30);
    Viewed seen;
    std::uint32_t frame = 0;
    bool break_picture = false;  // the next frame sent is one the viewer cannot decode
    bool broke = false;

    auto set_up = [&]() -> rt::Awaitable<base::Result<PeerHandles>> {
        auto bound = udp::UdpSocket::bind(rig->runtime.executor(), *SocketAddr::parse("127.0.0.1:0"));
        if (!bound) co_return base::fail(bound.error());
        const std::uint16_t port = bound->local_addr()->port;
        socket::PeerSocket peer_socket(std::move(*bound));
        PeerOptions options;
        options.host_ips = std::vector<IpAddr>{*IpAddr::parse("127.0.0.1")};
        co_return co_await start_webrtc_peer(rig->offer(), std::move(peer_socket), port, {}, std::move(options),
                                             rig->runtime.blocking());
    };
    auto turn = [&] {
        if (!rig->handles) return;
        PeerHandles& handles = *rig->handles;
        while (auto e = handles.events.try_recv()) {
            if (std::holds_alternative<event::Connected>(*e)) seen.connected = true;
            if (std::holds_alternative<event::InputOpen>(*e)) {
                seen.input_open = true;
                (void)handles.control.try_send(control::Reliable{{"hello viewer"}});
            }
            if (auto* d = std::get_if<event::InputData>(&*e)) seen.input.emplace_back(d->data.begin(), d->data.end());
            if (auto* k = std::get_if<event::KeyframeRequest>(&*e)) {
                if (k->by == KeyframeBy::PathRestored) ++seen.restored;
                if (k->by == KeyframeBy::Viewer) {
                    ++seen.viewer_keyframes;
                    rig->encoder->request_keyframe();
                }
            }
            if (auto* end = std::get_if<event::PeerEnded>(&*e)) seen.ice_timeout = end->end == PeerEnd::IceTimeout;
        }
        if (!seen.connected || !rig->frame_due()) return;
        (void)handles.control.try_send(control::CursorMessage{"hello beat"});
        if (break_picture) {
            break_picture = false;
            (void)handles.frames.try_send(undecodable_frame(std::uint64_t{frame++} * 33));
            return;
        }
        rig->send_picture(pelago::test::moving_picture(frame++));
    };
    auto request = [&](const br::Request& r, int fd) {
        if (r.path == "/keyframe" && rig->handles) {
            // The first ask breaks the picture; the viewer asks again
            // until its keyframe request has arrived.
            if (seen.viewer_keyframes == 0 && !broke) break_picture = broke = true;
            br::respond(fd, 200, "text/plain", seen.viewer_keyframes > 0 ? "yes" : "no");
            return true;
        }
        if (r.path == "/restored") {
            br::respond(fd, 200, "text/plain", seen.restored > 0 ? "yes" : "no");
            return true;
        }
        if (r.path != "/reoffer" || !rig->handles) return false;
        PeerHandles& handles = *rig->handles;
        (void)forward_viewer_signal(handles.signals, "chromium", ViewerSignal{ViewerSignal::Offer{r.body}});
        // The answer comes back as an event.
        std::string answer;
        const auto until = br::Clock::now() + 5s;
        while (answer.empty() && br::Clock::now() < until) {
            if (auto e = handles.events.try_recv()) {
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
        return true;
    };
    rig->serve(set_up, turn, request);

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
}

TEST(ChromiumViewer, ConnectsToOurPeerDecodesItsVideoAndRestartsIce) {
    const auto v = run_chromium_viewer(serve);
    if (v.skipped) GTEST_SKIP() << *v.skipped;
    const std::map<std::string, std::string> expected{
        {"viewer", "decoded=yes input=hello viewer cursor=hello beat pli=yes restarted=yes ice=connected"},
        {"reoffer", "answered"},
        // The restart opens a grace window that its path's return closes,
        // with the keyframe that resyncs the picture.
        {"peer", "connected=yes input_open=yes input=hello agent,hello cursor restored=yes ice_timeout=no"},
    };
    EXPECT_EQ(v.cases, expected);
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
