// What the send path writes, read by independent implementations: tshark
// dissects the unprotected packets (header extensions, resends, padding,
// every RTCP compound) without a warning, and GStreamer, listening on
// 127.0.0.1 and fed at the pace the send path gave the packets out, decrypts
// the protected stream with the session's key and decodes every frame, with
// padding and resends on their own SSRC interleaved.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/udp_bound.hpp"
#include "encode/h264_encoder.hpp"
#include "media/rtc/tests/moving_picture.hpp"
#include "media/rtc/send/tests/send_harness.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/srtp/srtp_key.hpp"
#include "media/testing/command.hpp"
#include "media/testing/pcap_file.hpp"

namespace pelago::rtc {
namespace {

using namespace std::chrono_literals;
using namespace fixture;
using simnet::PcapFile;

constexpr int kFrames = 30;

std::string run(const std::string& command) { return simnet::run_command(command); }

bool have(const std::string& probe) { return std::system((probe + " >/dev/null 2>&1").c_str()) == 0; }

using pelago::test::moving_picture;

// Real H.264 frames at 30 fps through the harness, one packet of the first
// frame lost and asked for again, and a probe and a pause with padding half
// way.
struct Session {
    explicit Session(bool keep) {
        h.keep_sent = keep;
        auto encoder = halvern::encode::H264Encoder::build();
        EXPECT_TRUE(encoder.has_value());
        if (!encoder) return;
        // A screen at 300 kbps leaves the pacer idle between frames, so
        // padding goes out between them.
        (*encoder)->retarget(300, 30);
        h.lose.insert(1001);
        bool asked = false;
        h.on_arrival = [&, this](const RtpHeader& header) {
            if (!asked && header.ssrc == kMain && header.sequence_number > 1001) {
                rtcp::Nack nack;
                nack.sender_ssrc = SendHarness::kViewerSsrc;
                nack.ssrc = kMain;
                nack.reports.push({1001, 0});
                h.viewer.outgoing_rtcp.push_back(nack);
                asked = true;
            }
        };
        for (int i = 0; i < kFrames; ++i) {
            auto out = (*encoder)->encode(moving_picture(static_cast<std::uint32_t>(i)));
            EXPECT_TRUE(out.has_value());
            if (!out || !*out) continue;
            h.write_frame((*out)->data, static_cast<std::uint32_t>(90000 + i * 3000));
            ++frames;
            h.run_until(h.now + 33ms);
            // Half way, a still screen: the padding debt drains and the
            // pacer pads the stream at its padding rate.
            if (i == kFrames / 2) {
                // A bandwidth probe first: its padding goes out as cached
                // packets again on the RTX SSRC.
                bwe::ProbeClusterConfig probe;
                probe.cluster = rtcp::TwccClusterId{1};
                probe.target_bitrate = 2'000'000;
                probe.target_duration = 15ms;
                probe.min_packet_count = 5;
                probe.min_probe_delta = 2ms;
                h.agent.pacer.leaky()->push_probe_cluster(probe);
                h.run_until(h.now + 700ms);
                EXPECT_FALSE(h.agent.pacer.leaky()->has_probe_clusters());
            }
        }
        h.run_until(h.now + 100ms);
        h.on_arrival = nullptr;
    }
    SendHarness h;
    int frames = 0;
};

// A UDP socket on 127.0.0.1 and a free port for the peer to listen on.
class LoopbackSender {
public:
    LoopbackSender() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A port the kernel has just found free, for the peer to bind.
        int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        socklen_t len = sizeof(a);
        if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
        if (probe >= 0) ::close(probe);
        to_ = a;
    }
    ~LoopbackSender() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool ok() const { return fd_ >= 0 && port_ != 0; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    void send(const std::vector<std::uint8_t>& d) {
        (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in to_{};
};

// gst-launch-1.0 in the background, its output in a file; `finish` sends
// the end of stream (SIGINT under -e) and gives the output.
class GstPeer {
public:
    GstPeer(std::filesystem::path log, const std::vector<std::string>& args) : log_(std::move(log)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~GstPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Whether the peer's socket is bound on 127.0.0.1:`port`, within 10 s.
    [[nodiscard]] bool wait_bound(std::uint16_t port) const {
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            if (halvern::base::testing::udp_port_bound("127.0.0.1", port)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string finish() {
        if (pid_ <= 0) return {};
        // Let it drain what is in flight, then end the stream.
        std::this_thread::sleep_for(300ms);
        ::kill(pid_, SIGINT);
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::ifstream in(log_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

TEST(Peers, TsharkReadsEveryPacketWithoutWarnings) {
    if (!have("command -v tshark")) GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    Session s(true);
    auto& h = s.h;
    const halvern::base::testing::TempDir scratch("pelago-send");
    const std::filesystem::path& dir = scratch.path();
    const auto pcap = dir / "send.pcap";
    // RTCP compounds as they went out, opened with the viewer's key.
    auto reader = srtp::new_srtp_context(srtp::SrtpProfile::Aes128CmSha1_80,
                                         material(srtp::SrtpProfile::Aes128CmSha1_80), srtp::KeyingHalf::Client);
    std::size_t rtp = 0, rtcp_compounds = 0, padded = 0, repaired = 0;
    {
        PcapFile file(pcap);
        for (const auto& raw : *h.agent.raw_packets) {
            if (const auto* p = std::get_if<RtpTx>(&raw)) {
                std::vector<std::uint8_t> bytes(4096);
                const auto len = write_rtp_header(p->header, bytes, h.agent.medias.list[0].exts, h.agent.time_base);
                bytes.resize(len);
                bytes.insert(bytes.end(), p->payload.begin(), p->payload.end());
                file.add(bytes, 50000, 50001);
                ++rtp;
                padded += p->header.has_padding ? 1 : 0;
                repaired += p->header.ssrc == kRtx ? 1 : 0;
            }
        }
        for (const auto& [at, d] : h.sent) {
            if (d[1] < 192 || d[1] > 223) continue;
            auto plain = srtp::unprotect_rtcp(at, &reader, d);
            ASSERT_TRUE(plain);
            file.add(*plain, 50002, 50003);
            ++rtcp_compounds;
        }
    }
    // At least a packet a frame: how many more depends on the encoder's
    // output, which changes with the threads the machine gives it.
    ASSERT_GE(rtp, static_cast<std::size_t>(s.frames));
    ASSERT_GT(s.frames, 0);
    ASSERT_GT(padded, 0u);
    ASSERT_GT(repaired, padded);
    // The probe's packets carry its cluster in the send register.
    EXPECT_TRUE(std::any_of(h.agent.twcc_tx.records().begin(), h.agent.twcc_tx.records().end(),
                            [](const auto& r) { return r.packet_id.cluster == rtcp::TwccClusterId{1}; }));
    ASSERT_GT(rtcp_compounds, 0u);

    const std::string out =
        run("tshark -n -r " + pcap.string() +
            " -d udp.port==50000,rtp -d udp.port==50002,rtcp -T fields -E separator=/t -e frame.number"
            " -e rtp.ssrc -e rtp.padding -e rtp.ext.rfc5285.id -e rtcp.pt -e _ws.expert.severity -e _ws.malformed"
            " 2>/dev/null");
    std::istringstream lines(out);
    std::size_t frames = 0, with_ext = 0, compounds = 0;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cols;
        std::stringstream split(line);
        for (std::string col; std::getline(split, col, '\t');) cols.push_back(col);
        cols.resize(7);
        SCOPED_TRACE(line);
        ++frames;
        if (!cols[3].empty()) ++with_ext;
        if (!cols[4].empty()) ++compounds;
        EXPECT_EQ(cols[6], "") << "tshark calls the frame malformed";
        std::stringstream severities(cols[5]);
        for (std::string sev; std::getline(severities, sev, ',');) {
            // 0x00600000 and above are warnings and errors.
            if (!sev.empty()) {
                EXPECT_LT(std::stoul(sev, nullptr, 0), 0x00600000u) << "expert severity " << sev;
            }
        }
    }
    EXPECT_EQ(frames, rtp + rtcp_compounds);
    EXPECT_EQ(with_ext, rtp);
    EXPECT_EQ(compounds, rtcp_compounds);
}

TEST(Peers, GstreamerDecodesEveryFrame) {
    if (!have("gst-inspect-1.0 srtpdec") || !have("gst-inspect-1.0 avdec_h264") ||
        !have("gst-inspect-1.0 rtph264depay") || !have("gst-inspect-1.0 udpsrc")) {
        GTEST_SKIP() << "GStreamer with srtpdec and avdec_h264 is not installed (scripts/install-deps.sh installs it)";
    }
    Session s(true);
    ASSERT_EQ(s.frames, kFrames);
    auto& h = s.h;
    std::size_t padding_or_repair = 0;
    std::vector<std::pair<Instant, std::vector<std::uint8_t>>> rtp;
    for (const auto& [at, d] : h.sent) {
        if (d[1] >= 192 && d[1] <= 223) continue;
        const Ssrc ssrc = static_cast<Ssrc>(d[8] << 24 | d[9] << 16 | d[10] << 8 | d[11]);
        if (ssrc != kMain) ++padding_or_repair;
        rtp.emplace_back(at, d);
    }
    ASSERT_GT(padding_or_repair, 0u);

    const auto key = srtp::srtp_key_from_material(srtp::SrtpProfile::Aes128CmSha1_80,
                                                  material(srtp::SrtpProfile::Aes128CmSha1_80),
                                                  srtp::KeyingHalf::Client);
    std::string hex;
    for (auto b : key.key()) hex += fmt::format("{:02x}", b);
    for (auto b : key.salt()) hex += fmt::format("{:02x}", b);
    LoopbackSender sender;
    ASSERT_TRUE(sender.ok());
    const std::string caps = fmt::format(
        "application/x-srtp,media=(string)video,payload=(int){},clock-rate=(int)90000,encoding-name=(string)H264,"
        "ssrc=(uint){},srtp-key=(buffer){},srtp-cipher=(string)aes-128-icm,srtp-auth=(string)hmac-sha1-80,"
        "srtcp-cipher=(string)aes-128-icm,srtcp-auth=(string)hmac-sha1-80,roc=(uint)0",
        kVideoPt, kMain, hex);
    const halvern::base::testing::TempDir scratch("pelago-gst");
    const std::filesystem::path& dir = scratch.path();
    GstPeer gst(dir / "gst.log",
                {"gst-launch-1.0", "-e", "-v", "udpsrc", "address=127.0.0.1", fmt::format("port={}", sender.port()),
                 "caps=" + caps, "!", "srtpdec", "!", "rtpjitterbuffer", "!", "rtph264depay", "!", "h264parse", "!",
                 "avdec_h264", "!", "fakesink", "sync=false", "silent=false"});
    ASSERT_TRUE(gst.wait_bound(sender.port()));
    // At the pace the send path gave them out.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [at, d] : rtp) {
        std::this_thread::sleep_until(start + (at - rtp.front().first));
        sender.send(d);
    }
    const std::string out = gst.finish();
    std::size_t decoded = 0;
    for (std::size_t at = out.find("(fakesink0:sink) ("); at != std::string::npos;
         at = out.find("(fakesink0:sink) (", at + 1)) {
        ++decoded;
    }
    EXPECT_EQ(decoded, static_cast<std::size_t>(kFrames)) << out.substr(0, 4000);
    EXPECT_EQ(out.find("CRITICAL"), std::string::npos);
}

}  // namespace
}  // namespace pelago::rtc
