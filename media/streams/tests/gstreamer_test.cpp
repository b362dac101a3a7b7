// Interoperation with GStreamer's RTP payloaders and depayloaders on
// 127.0.0.1: its packets into our receive side, our packetizer's packets
// into its depayloader. H.264 pictures are compared after decoding both
// streams with the same decoder; VP8 and VP9 frames byte for byte with the
// encoder's own. Skipped when GStreamer or one of its elements is missing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.hpp"
#include "media/packet/packetizer.hpp"
#include "media/streams/tests/rx_path.hpp"

namespace pelago::streams {
namespace {

using namespace fixture;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Why the test cannot run here, or empty: inside the module's binary (they
// run as the test pelago_streams_gstreamer), or a GStreamer element missing.
std::string skip_reason(std::initializer_list<const char*> elements) {
    if (std::getenv("HALVERN_GSTREAMER_TESTS") == nullptr) return "runs as the test pelago_streams_gstreamer";
    for (const char* e : elements) {
        if (!run(fmt::format("gst-inspect-1.0 {}", e))) return fmt::format("GStreamer element {} is not installed", e);
    }
    return {};
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A scratch folder of the test's own; `dir / "name"` is a file's path in it.
struct TempDir {
    halvern::base::testing::TempDir made{"halvern-gst"};
    fs::path path = made.path();
    [[nodiscard]] std::string operator/(const char* name) const { return (path / name).string(); }
};

// A UDP socket on 127.0.0.1 that keeps what a pipeline sends until read.
class UdpSink {
public:
    UdpSink() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int size = 16 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSink() { ::close(fd_); }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Every datagram waiting, in arrival order.
    std::vector<Bytes> take() {
        std::vector<Bytes> out;
        Bytes buf(65536);
        for (;;) {
            const auto n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            out.emplace_back(buf.begin(), buf.begin() + n);
        }
        return out;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Our receive side over the datagrams; the frames it gives out.
std::vector<MediaData> receive_all(const std::vector<Bytes>& datagrams, Codec codec) {
    Receiver r(96, codec);
    Instant now = R0;
    for (const auto& d : datagrams) r.on_rtp(d, now += 1ms);
    r.rig.now = now;
    return r.rig.drain();
}

const char* kSource = "videotestsrc num-buffers=30 pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1";

std::string decode(const TempDir& dir, const std::string& h264, const char* yuv) {
    const std::string out = dir / yuv;
    EXPECT_TRUE(run(fmt::format("gst-launch-1.0 -q filesrc location={} ! h264parse ! avdec_h264 ! "
                                "video/x-raw,format=I420 ! filesink location={}",
                                h264, out)));
    return out;
}

TEST(GStreamer, H264BothWays) {
    if (auto m = skip_reason({"openh264enc", "h264parse", "rtph264pay", "udpsink", "multifilesink",
                                  "avdec_h264", "rtpstreamdepay", "rtpjitterbuffer", "rtph264depay"});
        !m.empty()) {
        GTEST_SKIP() << m;
    }
    TempDir dir;
    UdpSink sink;
    // One encode: the stream to a file, each access unit to a file of its
    // own, and the payloader's packets to our socket.
    ASSERT_TRUE(run(fmt::format(
        "gst-launch-1.0 -q {} ! openh264enc ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! "
        "tee name=t t. ! queue ! filesink location={} t. ! queue ! multifilesink location={} "
        "t. ! queue ! rtph264pay mtu=1200 ! udpsink host=127.0.0.1 port={} sync=false",
        kSource, dir / "ref.h264", dir / "au%05d.h264", sink.port())));
    const auto reference = decode(dir, dir / "ref.h264", "ref.yuv");
    const Bytes pictures = read_file(reference);
    ASSERT_EQ(pictures.size(), 30u * 320 * 240 * 3 / 2);

    // GStreamer's packets into our receive side.
    const auto frames = receive_all(sink.take(), Codec::H264);
    ASSERT_EQ(frames.size(), 30u);
    Bytes ours;
    for (const auto& f : frames) {
        EXPECT_TRUE(f.contiguous);
        ours.insert(ours.end(), f.data->begin(), f.data->end());
    }
    EXPECT_TRUE(std::get<H264Info>(frames[0].codec_info).is_keyframe);
    write_file(dir.path / "ours.h264", ours);
    EXPECT_EQ(read_file(decode(dir, dir / "ours.h264", "ours.yuv")), pictures);

    // Our packetizer's packets into GStreamer's depayloader, as a stream of
    // length-prefixed packets.
    auto packetizer = make_packetizer(Codec::H264);
    Bytes stream;
    std::uint16_t seq = 65'500;
    for (int i = 0; i < 30; ++i) {
        const Bytes au = read_file(fmt::format("{}/au{:05d}.h264", dir.path.string(), i));
        ASSERT_FALSE(au.empty());
        auto payloads = packetizer->packetize(1200, au).value();
        for (std::size_t k = 0; k < payloads.size(); ++k) {
            RtpHeader h;
            h.payload_type = 96;
            h.sequence_number = seq++;
            h.timestamp = static_cast<std::uint32_t>(i * 3000);
            h.ssrc = 1234;
            h.marker = k + 1 == payloads.size();
            Bytes packet(12);
            packet.resize(write_rtp_header(h, packet, ExtensionMap::empty(), time_base()));
            packet.insert(packet.end(), payloads[k].begin(), payloads[k].end());
            stream.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
            stream.push_back(static_cast<std::uint8_t>(packet.size()));
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
    }
    write_file(dir.path / "ours.rtp", stream);
    ASSERT_TRUE(run(fmt::format(
        "gst-launch-1.0 -q filesrc location={} ! "
        "'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H264,payload=96' ! rtpstreamdepay ! "
        "rtpjitterbuffer ! rtph264depay ! h264parse ! avdec_h264 ! video/x-raw,format=I420 ! filesink location={}",
        dir / "ours.rtp", dir / "theirs.yuv")));
    EXPECT_EQ(read_file(dir / "theirs.yuv"), pictures);
}

TEST(GStreamer, Vp8AndVp9FramesByteForByte) {
    struct Row {
        const char* name;
        const char* encoder;
        const char* payloader;
        Codec codec;
    };
    const Row rows[] = {
        {"VP8", "vp8enc deadline=1", "rtpvp8pay", Codec::Vp8},
        {"VP9", "vp9enc deadline=1 cpu-used=8", "rtpvp9pay", Codec::Vp9},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string encoder(r.encoder);
        if (auto m = skip_reason({encoder.substr(0, encoder.find(' ')).c_str(), r.payloader, "multifilesink",
                                      "udpsink"});
            !m.empty()) {
            GTEST_SKIP() << m;
        }
        TempDir dir;
        UdpSink sink;
        ASSERT_TRUE(run(fmt::format("gst-launch-1.0 -q {} ! {} ! tee name=t t. ! queue ! multifilesink location={} "
                                    "t. ! queue ! {} mtu=1200 ! udpsink host=127.0.0.1 port={} sync=false",
                                    kSource, r.encoder, dir / "f%05d", r.payloader, sink.port())));
        const auto frames = receive_all(sink.take(), r.codec);
        ASSERT_EQ(frames.size(), 30u);
        for (int i = 0; i < 30; ++i) {
            EXPECT_EQ(*frames[static_cast<std::size_t>(i)].data,
                      read_file(fmt::format("{}/f{:05d}", dir.path.string(), i)))
                << "frame " << i;
            EXPECT_TRUE(frames[static_cast<std::size_t>(i)].contiguous) << "frame " << i;
        }
    }
}

}  // namespace
}  // namespace pelago::streams
