// Real browsers take the agent's answers: in a network namespace with only
// lo, headless Chromium and Firefox ESR load a page from a small HTTP server
// on 127.0.0.1, post their own offers of the corpus shapes, and set what
// the fake session answers (H.264 with RTX sent, audio rejected, the data
// channel) as their remote description.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/temp_dir.hpp"
#include "media/ice/addr.hpp"
#include "media/sdp/check.hpp"
#include "media/sdp/local.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/payload.hpp"
#include "media/sdp/tests/fake_session.hpp"
#include "media/sdp/walk.hpp"
#include "media/sdp/write.hpp"
#include "media/testing/browser.hpp"

namespace pelago::sdp {
namespace {

namespace fs = std::filesystem;
namespace browser = pelago::testing::browser;
using Clock = std::chrono::steady_clock;

using browser::enter_loopback_namespace;
using browser::read_file;
using browser::write_file;

// ---- the answering side

Direction answer_to(const MediaLine& offer) {
    for (const auto& a : offer.attrs) {
        if (std::holds_alternative<RecvOnly>(a) || std::holds_alternative<SendRecv>(a)) return Direction::SendOnly;
    }
    return Direction::Inactive;
}

// The offered H.264 payload to send: 42e01f with packetization mode 1
// first, then any with mode 1, then any.
std::optional<PayloadParams> pick_h264(const MediaLine& line) {
    std::optional<PayloadParams> best;
    int best_score = -1;
    for (const auto& r : line_payload_params(line)) {
        if (r.spec.codec != Codec::H264) continue;
        int score = (r.spec.format.packetization_mode == 1 ? 2 : 0) +
                    (r.spec.format.profile_level_id == 0x42e01f ? 1 : 0);
        if (score > best_score) best = r, best_score = score;
    }
    return best;
}

class Answerer {
public:
    // The answer's text, or nothing with `why` set.
    std::optional<std::string> answer(const std::string& name, const std::string& offer, std::string& why) {
        auto parsed = parse_sdp(offer);
        if (!parsed) return why = parsed.error().display(), std::nullopt;
        const SessionDescription& d = parsed->description;
        if (auto ok = check_session(d); !ok) return why = ok.error().display(), std::nullopt;
        // A re-offer answers on the session of the first offer.
        testing::FakeSession& s = sessions_[name == "ice_restart" ? "audio_video" : name];
        auto added = check_mline_order(s, d);
        if (!added) return why = added.error().display(), std::nullopt;
        for (const NewMediaLine& n : *added) {
            const Mid mid = n.line.mid();
            switch (n.line.typ.kind()) {
            case MediaType::Kind::Application: s.channel = DataChannelLine{mid, n.index}; break;
            case MediaType::Kind::Video:
                if (auto h264 = pick_h264(n.line)) {
                    LocalMedia m = testing::media(mid.text(), n.index, MediaKind::Video, {h264->pt}, answer_to(n.line));
                    if (h264->resend) m.pts.push_back(*h264->resend);
                    // As negotiation would: the offer's ids for the
                    // extensions the stack knows.
                    for (const auto& a : n.line.attrs) {
                        const auto* e = std::get_if<ExtMap>(&a);
                        if (e && e->ext.kind() != ExtensionKind::UnknownUri && e->id >= 1 && e->id <= 16)
                            m.extensions.set(e->id, e->ext);
                    }
                    s.media_list.push_back(m);
                    s.config.push_back(*h264);
                    s.send[mid] = {{0x1000 + static_cast<Ssrc>(n.index), 0x2000 + static_cast<Ssrc>(n.index)}};
                    break;
                }
                [[fallthrough]];
            default: {
                LocalMedia m = testing::media(mid.text(), n.index,
                                              n.line.typ.kind() == MediaType::Kind::Video ? MediaKind::Video
                                                                                          : MediaKind::Audio,
                                              {}, Direction::Inactive);
                m.disabled = true;
                s.media_list.push_back(m);
            }
            }
        }
        LocalDescriptionInputs in;
        Candidate c;
        c.foundation = "1";
        c.priority = 2130706431;
        c.addr = ice::SocketAddr{*ice::IpAddr::parse("127.0.0.1"), 9};
        c.base = c.addr;
        in.candidates = {c};
        in.ice_ufrag = name == "ice_restart" ? "rstr" : "uflg";
        in.ice_pwd = name == "ice_restart" ? "0123456789abcdefghijkl" : "lkjihgfedcba9876543210";
        in.fingerprint = Fingerprint{"sha-256", std::vector<std::uint8_t>(32, 0x5A)};
        in.setup = Setup::Active;
        return write_sdp(build_local_description(s, in));
    }

private:
    std::map<std::string, testing::FakeSession> sessions_;
};

using browser::read_request;
using browser::respond;

std::string case_of(const std::string& path) {
    auto q = path.find("case=");
    return q == std::string::npos ? "" : path.substr(q + 5);
}

enum class Browser { Chromium, Firefox };

// Runs inside the namespace: serves the page, answers each offer, collects
// the browser's verdicts as "name\tverdict" lines on `out`.
void serve_browser(Browser which, const fs::path& browser_path, int out) {
    auto report = [&](const std::string& name, const std::string& text) { browser::report(out, name, text); };
    if (auto why = enter_loopback_namespace()) return report("skip", "unshare -rn is not permitted: " + *why);

    const char* data = std::getenv("HALVERN_TEST_DATA");
    const std::string page = read_file(fs::path(data ? data : "media/sdp/tests/data") / "answer" / "page.html");
    std::string url;
    const int listener = browser::listen_loopback("page.html", url);
    if (listener < 0) return report("error", "no loopback listener");

    const halvern::base::testing::TempDir scratch("halvern-browser");
    const fs::path& home = scratch.path();
    std::vector<std::string> args;
    if (which == Browser::Chromium) {
        args = browser::chromium_args(browser_path, home, url);
    } else {
        fs::create_directories(home / "profile");
        write_file(home / "profile" / "user.js",
                   "user_pref(\"media.navigator.permission.disabled\", true);\n"
                   "user_pref(\"media.navigator.streams.fake\", true);\n"
                   "user_pref(\"media.peerconnection.ice.loopback\", true);\n"
                   "user_pref(\"media.peerconnection.ice.obfuscate_host_addresses\", false);\n"
                   "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                   "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                   "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                   "user_pref(\"app.update.enabled\", false);\n"
                   "user_pref(\"network.captive-portal-service.enabled\", false);\n"
                   "user_pref(\"network.connectivity-service.enabled\", false);\n"
                   // A namespace with only `lo` has no route out: following
                   // the link's state, the browser went offline between two
                   // cases (most times with three more runs of this test
                   // beside it) and refused every later peer connection with
                   // "Can't create RTCPeerConnections when the network is
                   // down".
                   "user_pref(\"network.manage-offline-status\", false);\n");
        args = {browser_path.string(), "--headless", "--no-remote", "--profile", (home / "profile").string(), url};
    }
    const pid_t child = browser::start_browser(args, home);

    Answerer answerer;
    bool done = false;
    // The browser's own start-up is the slow part; a stuck one gives up here.
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (!done && Clock::now() < deadline) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        if (auto r = read_request(fd, Clock::now() + std::chrono::seconds(10))) {
            if (r->method == "GET" && r->path.rfind("/page.html", 0) == 0) {
                respond(fd, 200, "text/html", page);
            } else if (r->method == "POST" && r->path.rfind("/offer", 0) == 0) {
                std::string why;
                auto answer = answerer.answer(case_of(r->path), r->body, why);
                if (!answer) report(case_of(r->path), "no answer: " + why);
                respond(fd, 200, "application/sdp", answer.value_or(""));
            } else if (r->method == "POST" && r->path.rfind("/result", 0) == 0) {
                report(case_of(r->path), r->body);
                respond(fd, 200, "text/plain", "");
            } else if (r->method == "POST" && r->path == "/done") {
                respond(fd, 200, "text/plain", "");
                done = true;
            } else {
                respond(fd, 404, "text/plain", "");
            }
        }
        close(fd);
    }
    if (!done) report("error", "the browser did not finish in time");
    browser::stop_browser(child);
}

using browser::Verdicts;
using browser::not_here;

Verdicts run_browser(Browser which, const fs::path& path) {
    return browser::run_reporting([&](int out) { serve_browser(which, path, out); });
}

std::string all(const Verdicts& v) {
    std::string out;
    for (const auto& [k, s] : v.cases) out += k + ": " + s + "\n";
    return out;
}

TEST(BrowserAnswers, ChromiumTakesEveryAnswer) {
    if (auto why = not_here()) GTEST_SKIP() << *why;
    const fs::path browser = "/usr/bin/chromium";
    if (!fs::exists(browser)) GTEST_SKIP() << "no " << browser;
    Verdicts v = run_browser(Browser::Chromium, browser);
    if (v.skipped) GTEST_SKIP() << *v.skipped;
    const std::map<std::string, std::string> expected{
        {"recvonly_video_two_channels", "ok sctp=1 video:recvonly"},
        {"data_channel_only", "ok sctp=1 "},
        // The rejected audio's transceiver is gone once stopped.
        {"audio_video", "ok sctp=1 video:recvonly"},
        // The fake session takes a re-offer's sendrecv as its own direction.
        {"ice_restart", "ok sctp=1 video:sendrecv"},
        {"h264_only", "ok sctp=1 video:recvonly"},
    };
    EXPECT_EQ(v.cases, expected) << all(v);
}

TEST(BrowserAnswers, FirefoxTakesEveryAnswer) {
    if (auto why = not_here()) GTEST_SKIP() << *why;
    const fs::path browser = "/usr/bin/firefox-esr";
    if (!fs::exists(browser)) GTEST_SKIP() << "no " << browser;
    Verdicts v = run_browser(Browser::Firefox, browser);
    if (v.skipped) GTEST_SKIP() << *v.skipped;
    // No H.264 here: its video is answered rejected, the data channel taken.
    const std::map<std::string, std::string> expected{
        {"recvonly_video_two_channels", "ok sctp=1 video:stopped"},
        {"data_channel_only", "ok sctp=1 "},
        {"audio_video", "ok sctp=1 audio:stopped,video:stopped"},
        {"ice_restart", "ok sctp=1 audio:stopped,video:stopped"},
    };
    EXPECT_EQ(v.cases, expected) << all(v);
}

}  // namespace
}  // namespace pelago::sdp
