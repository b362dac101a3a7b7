// Headless Chromium as the viewer of our `Rtc`, on loopback alone: its page
// offers a receive-only video line and the "input" channel through a tiny
// signalling of this test's own; our `Rtc` on a 127.0.0.1 UDP socket
// answers through `accept_offer` and the SDP writer. ICE, DTLS and SCTP
// complete, a message goes each way, and a moving pattern encoded with
// OpenH264 is decoded by the browser; the transport-wide estimate and the
// send stream's round trip come out as events here.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "base/testing/temp_dir.hpp"
#include "encode/h264_encoder.hpp"
#include "media/rtc/tests/moving_picture.hpp"
#include "media/format/codec_match.hpp"
#include "media/rtc/rtc.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/write.hpp"
#include "media/testing/browser.hpp"

namespace pelago::test {
namespace {

namespace br = pelago::testing::browser;
namespace fs = std::filesystem;
using namespace std::chrono_literals;


// IPv4 only: the address goes through its text form into sin_addr, and htons puts the port in
// network byte order, so 5004 (0x138C) becomes the bytes 13 8C.
sockaddr_in to_sockaddr(const ice::SocketAddr& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    inet_pton(AF_INET, a.ip.to_string().c_str(), &s.sin_addr);
    return s;
}

// Our side: the `Rtc` on a UDP socket, driven by hand between the HTTP
// requests of the page.
struct Agent {
    explicit Agent(int out) : out_(out) {}

    // Has to return true before the other methods are used, since they dereference `rtc` unchecked
    // and step also needs the encoder. After a false the members may be partly set, and serve
    // gives up.
    bool open() {
        // Non-blocking because step reads until recvfrom fails; a blocking socket would stall the
        // whole loop there once its queue is empty.
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then
        // writes the chosen port back into `a` for `local`.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(udp, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        local = *ice::SocketAddr::parse("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
        RtcConfig config;
        retain_codec_config(config.codec_config);
        config.bwe_start_bitrate = 1'000'000;
        config.stats_interval = 1s;
        auto made = Rtc::make(config, halvern::base::system_clock(), halvern::base::system_random());
        if (!made) return false;
        rtc.emplace(std::move(*made));
        // Names the same address that step gives as the destination of each datagram, so what
        // arrives on the socket can be matched to this candidate.
        rtc->add_local_candidate(*ice::host_candidate(local, "udp"));
        auto encoder = halvern::encode::H264Encoder::build();
        if (!encoder) return false;
        // `this->` is needed: the local `encoder` hides the member of the same name.
        this->encoder = std::move(*encoder);
        this->encoder->retarget(500, 30);
        return true;
    }

    // An offer that can't be parsed or is refused gives an empty string, which serve still sends
    // as a 200 response; only a refusal is also reported.
    std::string answer(const std::string& offer) {
        auto parsed = sdp::parse_sdp(offer);
        if (!parsed) return "";
        auto answer = rtc->accept_offer(std::move(*parsed));
        if (!answer) {
            br::report(out_, "answer", "refused " + answer.error().text());
            return "";
        }
        // Sends what accepting the offer made due and refreshes `wake`, so the next step works
        // from the new deadline.
        drain();
        return sdp::write_sdp(answer->description);
    }

    // Takes what arrived, runs the timers and sends what is due; writes a
    // frame every 33 ms once the video can go.
    void step() {
        const Instant now = halvern::base::system_clock().now();
        std::array<std::uint8_t, 2048> buf{};
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) break;
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            const auto source = *ice::SocketAddr::parse(std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)));
            auto r = new_receive(Protocol::Udp, source, local, std::span(buf.data(), static_cast<std::size_t>(n)));
            // Stamped with a fresh time instead of `now`, as earlier datagrams of this loop may
            // have taken a while. The drain after it empties the output before the next input is
            // given.
            if (r) (void)rtc->handle_input(Received{halvern::base::system_clock().now(), std::move(*r)});
            drain();
        }
        // `wake` may just have been moved by the drains above. A deadline that passes after `now`
        // was read waits for the next step, which serve runs after a poll of at most 5 ms.
        if (now >= wake) (void)rtc->handle_input(Timeout{now});
        // Three conditions: on_event has seen the video line, the SRTP keys exist, and the frame
        // is due.
        if (video && rtc->srtp_keyed() && now >= next_frame) {
            // Counted from `now`, not from the previous due time, so a stall (serve may wait up to
            // 5 s for a request) delays frames instead of releasing a burst of them.
            next_frame = now + 33ms;
            auto out = encoder->encode(moving_picture(frame));
            if (out && *out) {
                // Media time is in 1/90000 s and moves 3000 ticks a frame: frame 0 is at 90000,
                // frame 30 at 180000, one second later. `frame` is widened to 64 bits before the
                // multiplication so the product can't wrap at 32.
                if (auto w = rtc->media_writer(*video)) {
                    (void)write_media(*w, pt, now, MediaTime(90000 + std::uint64_t{frame} * 3000, 90000),
                                      (*out)->data);
                }
            }
            // Moves on even when the encoder gave nothing, so picture and media time stay in step
            // with each other.
            ++frame;
        }
        drain();
    }

    // Polls until the `Rtc` answers with a Timeout, which means nothing more is due now. Events
    // are handled inside the loop, so what on_event writes is picked up by the following polls.
    void drain() {
        // Bounded so that an `Rtc` that keeps producing output can't hang the test; when the bound
        // is hit, `wake` keeps its old value.
        for (int guard = 0; guard < 10'000; ++guard) {
            auto out = rtc->poll_output();
            if (!out) return;
            if (auto* t = std::get_if<Transmit>(&*out)) {
                const auto to = to_sockaddr(t->destination);
                (void)sendto(udp, t->contents.data(), t->contents.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                             sizeof to);
                continue;
            }
            if (auto* e = std::get_if<Event>(&*out)) {
                on_event(*e);
                continue;
            }
            // Transmit and Event are ruled out above; std::get would throw if the output held
            // anything but a Timeout.
            wake = std::get<Timeout>(*out).at;
            return;
        }
    }

    void on_event(Event& e) {
        if (auto* a = std::get_if<event::MediaAdded>(&e); a && a->kind == MediaKind::Video) {
            video = a->mid;
            for (const auto& m : rtc->session().medias) {
                if (m.mid != a->mid) continue;
                // Takes the first H264 payload type in the order of the remote list: with 96, 102
                // and 104 listed and the last two H264, `pt` becomes 102 and the `pt == 0` test
                // keeps it there.
                for (Pt p : m.remote_pts) {
                    for (const auto& c : rtc->session().codec_config) {
                        if (c.pt == p && c.spec.codec == Codec::H264 && pt == 0) pt = p;
                    }
                }
            }
        } else if (auto* o = std::get_if<event::ChannelOpen>(&e)) {
            if (auto c = rtc->get_channel(o->id)) {
                const std::string hello = "hello viewer";
                (void)c->write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
            }
        } else if (auto* d = std::get_if<event::ChannelData>(&e)) {
            // Replaces the text, so the final report carries the last message received.
            received.assign(d->data.begin(), d->data.end());
        } else if (auto* b = std::get_if<event::EgressBitrateEstimate>(&e)) {
            // Latched, like `rtt` below: one sighting during the run is enough, and a later event
            // without the value doesn't clear it.
            twcc = twcc || std::holds_alternative<event::EgressBitrateEstimate::Twcc>(b->value);
        } else if (auto* s = std::get_if<MediaEgressStats>(&e)) {
            rtt = rtt || s->rtt.has_value();
        }
    }

    int out_;
    int udp = -1;
    ice::SocketAddr local;
    std::optional<Rtc> rtc;
    std::unique_ptr<halvern::encode::H264Encoder> encoder;
    Instant wake{};
    Instant next_frame{};
    std::uint32_t frame = 0;
    std::optional<Mid> video;
    // 0 stands for "not chosen yet".
    Pt pt = 0;
    std::string received;
    bool twcc = false;
    bool rtt = false;
};

// Runs HTTP signalling and media in one thread, so Agent needs no locking. Results leave only as
// named reports on `out`, which the test compares as a map.
void serve(const fs::path& browser, int out) {
    // Comes before any socket is opened, since sockets belong to the network namespace they were
    // created in.
    if (auto why = br::enter_loopback_namespace()) return br::report(out, "skip", "unshare -rn is not permitted: " + *why);
    const char* data = std::getenv("HALVERN_TEST_DATA");
    const std::string page = br::read_file(fs::path(data ? data : "media/rtc/tests/data") / "viewer.html");
    std::string url;
    const int listener = br::listen_loopback("viewer.html", url);
    Agent agent(out);
    if (listener < 0 || !agent.open()) return br::report(out, "error", "no loopback sockets or no Rtc");
    const halvern::base::testing::TempDir scratch("halvern-viewer");
    const fs::path& home = scratch.path();
    const pid_t child = br::start_browser(br::chromium_args(browser, home, url), home);
    bool done = false;
    const auto deadline = br::Clock::now() + 90s;
    while (!done && br::Clock::now() < deadline) {
        // The 5 ms limit keeps timers and the 33 ms frame pace going when neither socket has
        // traffic.
        pollfd p[2] = {{listener, POLLIN, 0}, {agent.udp, POLLIN, 0}};
        (void)poll(p, 2, 5);
        agent.step();
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        if (auto r = br::read_request(fd, br::Clock::now() + 5s)) {
            // Any GET gets the page, whatever its path; the offer, the result and the end of the
            // run have to come by another method.
            if (r->method == "GET") {
                br::respond(fd, 200, "text/html", page);
            } else if (r->path == "/offer") {
                br::respond(fd, 200, "application/sdp", agent.answer(r->body));
            } else if (r->path == "/result") {
                br::report(out, "viewer", r->body);
                br::respond(fd, 200, "text/plain", "");
            } else {
                br::respond(fd, 200, "text/plain", "");
                // Other paths are answered too, so the page isn't left waiting; only /done ends
                // the loop.
                done = r->path == "/done";
            }
        }
        close(fd);
    }
    if (!done) br::report(out, "error", "the browser did not finish in time");
    // Written after the loop so the flags cover the whole run, and also after a timeout, when the
    // extra "error" report makes the comparison fail.
    br::report(out, "agent",
               "message=" + agent.received + " twcc=" + (agent.twcc ? "yes" : "no") + " rtt=" + (agent.rtt ? "yes" : "no"));
    br::stop_browser(child);
}

TEST(ChromiumViewer, DecodesOurVideoAndTalksOnTheChannel) {
    if (auto why = br::not_here()) GTEST_SKIP() << *why;
    const fs::path browser = "/usr/bin/chromium";
    if (!fs::exists(browser)) GTEST_SKIP() << "no " << browser;
    const auto v = br::run_reporting([&](int out) { serve(browser, out); });
    if (v.skipped) GTEST_SKIP() << *v.skipped;
    // The whole map is compared, so a missing report fails, and so does an additional one such as
    // "answer" or "error". Each side reports the message it received, hence "hello viewer" from
    // the page and "hello agent" from ours.
    const std::map<std::string, std::string> expected{
        {"viewer", "decoded=yes message=hello viewer ice=connected"},
        {"agent", "message=hello agent twcc=yes rtt=yes"},
    };
    EXPECT_EQ(v.cases, expected);
}

}  // namespace
}  // namespace pelago::test
