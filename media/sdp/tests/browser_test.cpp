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

#include "media/ice/addr.hpp"
#include "media/sdp/check.hpp"
#include "media/sdp/local.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/payload.hpp"
#include "media/sdp/tests/fake_session.hpp"
#include "media/sdp/walk.hpp"
#include "media/sdp/write.hpp"

namespace pelago::sdp {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// ---- the namespace

// As `unshare -rn`: a user namespace mapping us to root, a network namespace
// of our own, and lo up in it. Nothing else is reachable from here.
std::optional<std::string> enter_loopback_namespace() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("writing the id maps failed");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    if (!up) return std::string("bringing lo up: ") + std::strerror(errno);
    return std::nullopt;
}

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

// ---- a small HTTP server on 127.0.0.1

struct Request {
    std::string method, path, body;
};

std::optional<Request> read_request(int fd, Clock::time_point deadline) {
    std::string data;
    std::size_t head_end = std::string::npos, length = 0;
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            auto cl = data.find("Content-Length: ");
            if (cl == std::string::npos) cl = data.find("content-length: ");
            if (cl != std::string::npos && cl < head_end) length = std::stoul(data.substr(cl + 16));
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
            Request r;
            std::istringstream line(data.substr(0, data.find("\r\n")));
            line >> r.method >> r.path;
            r.body = data.substr(head_end + 4, length);
            return r;
        }
    }
    return std::nullopt;
}

void respond(int fd, int status, std::string_view type, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                      "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
    for (std::size_t sent = 0; sent < out.size();) {
        ssize_t n = write(fd, out.data() + sent, out.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

std::string case_of(const std::string& path) {
    auto q = path.find("case=");
    return q == std::string::npos ? "" : path.substr(q + 5);
}

enum class Browser { Chromium, Firefox };

// Runs inside the namespace: serves the page, answers each offer, collects
// the browser's verdicts as "name\tverdict" lines on `out`.
void serve_browser(Browser which, const fs::path& browser, int out) {
    auto report = [&](const std::string& name, const std::string& text) {
        std::string line = name + "\t" + text + "\n";
        (void)!write(out, line.data(), line.size());
    };
    if (auto why = enter_loopback_namespace()) return report("skip", "unshare -rn is not permitted: " + *why);

    const char* data = std::getenv("HALVERN_TEST_DATA");
    const std::string page = read_file(fs::path(data ? data : "media/sdp/tests/data") / "answer" / "page.html");
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return report("error", "no loopback listener");
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/page.html";

    char tmpl[] = "/tmp/halvern-browser-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    std::vector<std::string> args;
    if (which == Browser::Chromium) {
        args = {browser.string(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--allow-loopback-in-peer-connection", "--use-fake-ui-for-media-stream",
                "--use-fake-device-for-media-stream", "--user-data-dir=" + (home / "profile").string(), url};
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
                   "user_pref(\"network.connectivity-service.enabled\", false);\n");
        args = {browser.string(), "--headless", "--no-remote", "--profile", (home / "profile").string(), url};
    }
    pid_t child = fork();
    if (child == 0) {
        setsid();
        int log = open((home / "browser.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        setenv("HOME", home.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }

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
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    fs::remove_all(home);
}

struct Verdicts {
    std::optional<std::string> skipped;
    std::map<std::string, std::string> cases;
};

Verdicts run_browser(Browser which, const fs::path& browser) {
    Verdicts v;
    int fds[2];
    if (pipe(fds) != 0) return v;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        serve_browser(which, browser, fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto tab = line.find('\t');
        std::string name = line.substr(0, tab), verdict = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (name == "skip") v.skipped = verdict;
        else v.cases[name] += verdict;
    }
    return v;
}

// The browsers run under CTest entries of their own (see CMakeLists.txt).
std::optional<std::string> not_here() {
    if (std::getenv("HALVERN_BROWSER_TESTS")) return std::nullopt;
    return "browser tests run as their own CTest entries (HALVERN_BROWSER_TESTS=1)";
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
