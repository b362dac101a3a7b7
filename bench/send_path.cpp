// The send path per packet and per keyframe, and GStreamer's RTP sender on
// the same keyframe.
//
// - PerPacketCycle/N: one 1,100-byte packet through N send streams in turn:
//   written, stamped, the pacer's step, its queue handed out and the packet
//   polled, numbered (transport-wide and absolute send time, mid) and
//   protected with AES-CM, its datagram handed back once "sent" as the
//   session's driver hands it back. Items are packets.
// - Keyframe/paced: a 300 KB keyframe packetised as the session does it,
//   at a 20 Mbit/s pacing rate, unpaced (one packet per pacer step) and with
//   the queue paced (bursts of about 63,000 bytes). Counters: the simulated
//   span of the frame on the wire and the CPU per packet.
// - Gstreamer: appsrc ! rtph264pay mtu=1200 ! rtpbin ! srtpenc ! fakesink
//   on the same keyframe; process CPU per packet.
// - RtcFrame/0 and /1: the session's whole road for one frame, a 300 KB
//   keyframe and a 10 KB P-frame: `write_media` on a keyed `Rtc` handed the
//   frame's buffer as the agent hands over the encoder's, the timer step's
//   packetizing, the send path with SRTP (the profile DTLS chose, in the
//   label) and `poll_output` handing out each `Transmit`. Process CPU per
//   packet, beside GStreamer's and the send path's. The encoder's buffer is
//   made outside the timed part, in `encoder_output`.
// - GcmFloor: the bare cipher's cost of one packet, RtcFrame's floor.
// - CmFloor: the bare AES-128-CTR and HMAC-SHA1 loop of 1,200-byte packets
//   that halvern_bench_srtp runs, in this process: PerPacketCycle's floor.
//
// For instruction counts (callgrind), each timed part is a function of its
// own: --toggle-collect='*frame_road*' and '*gcm_floor_batch*' give the
// session road and its floor, per packet with the counters' packets.

#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/packet/packetizer.hpp"
#include "media/rtc/tests/two_ends.hpp"
#include "media/srtp/profile.hpp"
#include "media/rtc/send/send_path.hpp"
#include "media/rtc/send/tests/session_fixture.hpp"

namespace {

using namespace pelago;
using namespace pelago::rtc;
using namespace std::chrono_literals;

namespace bench {

std::vector<std::uint8_t> keyframe(std::size_t bytes) { return fixture::keyframe(bytes, 5); }

// A fresh buffer holding `frame`, as the encoder hands one over for each
// frame. Not inlined, so that an instruction profile can leave it out.
[[gnu::noinline]] std::vector<std::uint8_t> encoder_output(const std::vector<std::uint8_t>& frame) { return frame; }

// One frame's whole road through a keyed `Rtc` at `now`: `write_media`, then
// timer steps and `poll_output` until every packet is out, each datagram
// handed back as the session's driver does once it is sent. Counts the
// media packets (datagrams over 200 bytes) into `packets`; an error's text
// when the road failed.
[[gnu::noinline]] std::optional<std::string> frame_road(Rtc& rtc, Mid mid, Instant& now, std::uint32_t ts,
                                                        std::vector<std::uint8_t>&& buffer, std::uint64_t& packets) {
    auto w = rtc.media_writer(mid);
    if (!w) return std::string("no writer");
    if (auto ok = write_media(*w, 102, now, MediaTime(ts, 90000), std::move(buffer)); !ok) return ok.error().text();
    for (int guard = 0; guard < 100; ++guard) {
        (void)rtc.handle_input(Timeout{now});
        Instant next = now;
        for (;;) {
            auto out = rtc.poll_output();
            if (!out) break;
            if (auto* tx = std::get_if<Transmit>(&*out)) {
                packets += tx->contents.size() > 200 ? 1 : 0;
                benchmark::DoNotOptimize(tx->contents.data());
                rtc.give_back(std::move(tx->contents));
                continue;
            }
            if (auto* to = std::get_if<Timeout>(&*out)) {
                next = to->at;
                break;
            }
        }
        if (rtc.session().medias.back().payload_queue.empty() &&
            rtc.session().streams_tx.begin()->second.send_queue.empty()) {
            return std::nullopt;
        }
        now = std::max(next, now + std::chrono::microseconds(1));
    }
    return std::nullopt;
}

// 100 packets of the GCM floor: AES-128-GCM keyed once, the IV reset per
// packet, `header` bytes authenticated and the rest of `work` (less its tag)
// encrypted.
[[gnu::noinline]] void gcm_floor_batch(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> work, std::size_t header,
                                       std::uint64_t& packets) {
    std::array<std::uint8_t, 12> iv{};
    const int packet = static_cast<int>(work.size() - 16);
    const int head = static_cast<int>(header);
    for (int i = 0; i < 100; ++i) {
        iv[11] = static_cast<std::uint8_t>(packets++);
        int out = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
        EVP_EncryptUpdate(ctx, nullptr, &out, work.data(), head);
        EVP_EncryptUpdate(ctx, work.data() + head, &out, work.data() + head, packet - head);
        EVP_EncryptFinal_ex(ctx, work.data() + packet, &out);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, work.data() + packet);
        benchmark::DoNotOptimize(work.data());
    }
}


// The agent's send side with `streams` video streams on mids "0".."N-1",
// the pacer at `rate`, stepped as the session's timer step does.
class Sender {
public:
    explicit Sender(std::size_t streams, double rate = 20'000'000) {
        st_.medias.list.clear();
        for (std::size_t i = 0; i < streams; ++i) {
            const std::string mid = std::to_string(i);
            st_.medias.list.emplace_back(mid.c_str());
            st_.add_stream(static_cast<Ssrc>(0x1000 + i), static_cast<Ssrc>(0x2000 + i), mid.c_str());
            ssrcs_.push_back(static_cast<Ssrc>(0x1000 + i));
            // Its sender report is not due within the runs.
            stream(i).last_sr = now_;
            seq_.push_back(1);
        }
        st_.bwe.reset();
        st_.pacer.leaky()->set_pacing_rate(rate);
        st_.pacer.leaky()->set_padding_rate(0);
    }
    streams::StreamTx& stream(std::size_t i) { return st_.streams_tx.at(ssrcs_[i]); }

    void write_packet(std::size_t i, std::size_t len) {
        auto p = fixture::media_packet(seq_[i]++, 0);
        p.payload = payload(len);
        streams::write_rtp(stream(i), std::move(p), now_);
    }
    void step() {
        for (auto& [ssrc, s] : st_.streams_tx) streams::stamp_queue(s, now_);
        auto v = st_.view();
        pacer_timer_step(v, now_);
    }
    std::optional<Datagram> poll() {
        auto v = st_.view();
        return poll_packet(v, now_);
    }
    void give_back(Datagram&& sent) { give_back_datagram(st_.send_buffer, std::move(sent)); }
    void advance(Duration d) { now_ += d; }

    struct FrameResult {
        std::size_t written = 0;
        std::size_t packets = 0;
        Instant first{};
        Instant last{};
    };
    // Packetises `frame` onto stream 0 and steps until all of it is sent.
    FrameResult send_frame(const std::vector<std::uint8_t>& frame) {
        auto payloads = packetizer_->packetize(1100, frame);
        FrameResult r;
        if (!payloads) return r;
        for (auto& bytes : *payloads) {
            auto p = fixture::media_packet(seq_[0]++, 0);
            p.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
            streams::write_rtp(stream(0), std::move(p), now_);
            ++r.written;
        }
        auto v = st_.view();
        for (int guard = 0; guard < 1'000'000 && r.packets < r.written; ++guard) {
            step();
            while (auto d = poll_packet(v, now_)) {
                if (r.packets == 0) r.first = now_;
                r.last = now_;
                ++r.packets;
                benchmark::DoNotOptimize(d);
            }
            auto t = next_stream_timeout(v, now_, std::nullopt);
            Instant next = t ? t->at : now_ + 1ms;
            now_ = std::max(next, now_ + std::chrono::microseconds(1));
        }
        return r;
    }

private:
    streams::Payload payload(std::size_t len) {
        if (!payload_ || payload_->size() != len) {
            payload_ = std::make_shared<const std::vector<std::uint8_t>>(len, std::uint8_t{0x5a});
        }
        return payload_;
    }

    fixture::SessionState st_;
    std::unique_ptr<Packetizer> packetizer_ = make_packetizer(Codec::H264);
    std::vector<Ssrc> ssrcs_;
    std::vector<SeqNo> seq_;
    streams::Payload payload_;
    Instant now_ = fixture::T0;
};

}  // namespace bench

double process_cpu_secs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_PerPacketCycle(benchmark::State& state) {
    const auto streams = static_cast<std::size_t>(state.range(0));
    bench::Sender s(streams);
    std::size_t next = 0;
    std::uint64_t sent = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        s.write_packet(next, 1100);
        next = (next + 1) % streams;
        s.step();
        auto d = s.poll();
        benchmark::DoNotOptimize(d);
        if (d) {
            ++sent;
            bytes = d->size();
            s.give_back(std::move(*d));
        }
        s.advance(100us);
    }
    if (sent != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a packet did not go out");
    state.counters["datagram_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_PerPacketCycle)->Arg(1)->Arg(8);

void BM_Keyframe(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    const auto frame = bench::keyframe(300'000);
    double span_ms = 0;
    std::uint64_t packets = 0;
    double cpu = 0;
    for (auto _ : state) {
        bench::Sender s(1, 20'000'000);
        if (paced) s.stream(0).unpaced = false;
        const double before = process_cpu_secs();
        const auto r = s.send_frame(frame);
        cpu += process_cpu_secs() - before;
        span_ms = std::chrono::duration<double, std::milli>(r.last - r.first).count();
        packets += r.packets;
        if (r.packets != r.written) state.SkipWithError("the frame did not go out whole");
    }
    state.SetLabel(paced ? "paced" : "unpaced");
    state.counters["span_ms"] = span_ms;
    state.counters["cpu_ns_per_packet"] = cpu * 1e9 / static_cast<double>(packets);
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_Keyframe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RtcFrame(benchmark::State& state) {
    const bool key = state.range(0) == 0;
    std::vector<std::uint8_t> frame = bench::keyframe(key ? 300'000 : 10'000);
    if (!key) frame[21] = 0x41;  // a non-IDR slice
    pelago::test::TwoEnds t({.through_offer = true});
    if (!t.bring_up()) {
        state.SkipWithError("the session did not come up");
        return;
    }
    Rtc& rtc = t.rtc();
    std::optional<Mid> mid;
    for (const auto& m : rtc.session().medias) mid = m.mid;
    Instant now = rtc.current_time();
    std::uint64_t packets = 0;
    std::uint32_t ts = 90000;
    double cpu = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> buffer = bench::encoder_output(frame);
        const double before = process_cpu_secs();
        if (auto failed = bench::frame_road(rtc, *mid, now, ts += 3000, std::move(buffer), packets)) {
            state.SkipWithError(failed->c_str());
            return;
        }
        // Frames far apart in virtual time would outlive ICE consent: the
        // peer is not driven here.
        now += 1ms;
        cpu += process_cpu_secs() - before;
    }
    const auto* ctx = rtc.srtp_send_context();
    state.SetLabel(std::string(key ? "keyframe " : "P-frame ") +
                   (ctx ? std::string(srtp::srtp_profile_name(ctx->profile())) : std::string("?")));
    state.counters["cpu_ns_per_packet"] = cpu * 1e9 / static_cast<double>(std::max<std::uint64_t>(packets, 1));
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_RtcFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The floor RtcFrame is measured against, in the same process: AES-128-GCM
// over a 1,200-byte packet (12 header bytes authenticated, the rest
// encrypted), keyed once, the IV reset per packet. Process CPU per packet.
void BM_GcmFloor(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::array<std::uint8_t, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
    constexpr int kPacket = 1200;
    constexpr int kHeader = 12;
    std::vector<std::uint8_t> work(kPacket + 16, 0x5A);
    std::uint64_t packets = 0;
    double cpu = 0;
    for (auto _ : state) {
        // A batch a reading: the process clock costs about a packet itself.
        const double before = process_cpu_secs();
        bench::gcm_floor_batch(ctx, work, kHeader, packets);
        cpu += process_cpu_secs() - before;
    }
    EVP_CIPHER_CTX_free(ctx);
    state.counters["cpu_ns_per_packet"] = cpu * 1e9 / static_cast<double>(std::max<std::uint64_t>(packets, 1));
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_GcmFloor);

// The floor PerPacketCycle is measured against, in the same process: the
// bare OpenSSL loop of SRTP's AES-CM protect that halvern_bench_srtp runs
// (BM_Bare_AesCtrHmacSha1_Protect), as a user of OpenSSL 3 writes it:
// AES-128-CTR and an HMAC-SHA1 `EVP_MAC`, each keyed once and restarted
// per packet (the IV set, the MAC re-initialised), a 1,200-byte packet with
// a 12-byte header copied into the work buffer and protected in place.
// Process CPU per packet.
void BM_CmFloor(benchmark::State& state) {
    constexpr std::size_t kPacket = 1200;
    constexpr std::size_t kHeader = 12;
    const std::array<std::uint8_t, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::array<std::uint8_t, 20> auth_key{7};
    EVP_CIPHER_CTX* ctr = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctr, EVP_aes_128_ctr(), nullptr, key.data(), nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac, auth_key.data(), auth_key.size(), params);
    const std::vector<std::uint8_t> plain(kPacket, 0xA5);
    std::vector<std::uint8_t> work(kPacket + 20);
    const std::array<std::uint8_t, 16> iv{};
    const std::uint8_t roc[4] = {0, 0, 0, 0};
    std::uint64_t packets = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_secs();
        for (int i = 0; i < 100; ++i) {
            std::memcpy(work.data(), plain.data(), kPacket);
            int out = 0;
            EVP_EncryptInit_ex(ctr, nullptr, nullptr, nullptr, iv.data());
            EVP_EncryptUpdate(ctr, work.data() + kHeader, &out, work.data() + kHeader, kPacket - kHeader);
            std::size_t tag_len = 0;
            EVP_MAC_init(mac, nullptr, 0, nullptr);
            EVP_MAC_update(mac, work.data(), kPacket);
            EVP_MAC_update(mac, roc, sizeof roc);
            EVP_MAC_final(mac, work.data() + kPacket, &tag_len, 20);
            benchmark::DoNotOptimize(work.data());
        }
        packets += 100;
        cpu += process_cpu_secs() - before;
    }
    EVP_MAC_CTX_free(mac);
    EVP_MAC_free(hmac);
    EVP_CIPHER_CTX_free(ctr);
    state.counters["cpu_ns_per_packet"] = cpu * 1e9 / static_cast<double>(std::max<std::uint64_t>(packets, 1));
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_CmFloor);

void on_handoff(GstElement*, GstBuffer*, GstPad*, gpointer count) {
    static_cast<std::atomic<std::uint64_t>*>(count)->fetch_add(1, std::memory_order_relaxed);
}

void BM_Gstreamer(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    const auto frame = bench::keyframe(300'000);
    constexpr int kFrames = 20;
    double cpu = 0;
    std::uint64_t packets = 0;
    for (auto _ : state) {
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(
            "rtpbin name=rb "
            "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
            "rtph264pay mtu=1200 ! rb.send_rtp_sink_0 rb.send_rtp_src_0 ! "
            "srtpenc key=070707070707070707070707070707070707070707070707070707070707 ! "
            "fakesink name=sink signal-handoffs=true sync=false",
            &error);
        if (!pipeline || error) {
            state.SkipWithError(error ? error->message : "gst_parse_launch");
            return;
        }
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        std::atomic<std::uint64_t> count{0};
        g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), &count);
        // The sink prerolls only on data: no waiting for the state here.
        const double before = process_cpu_secs();
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        for (int i = 0; i < kFrames; ++i) {
            GstBuffer* b = gst_buffer_new_memdup(frame.data(), frame.size());
            GST_BUFFER_PTS(b) = static_cast<GstClockTime>(i) * GST_SECOND / 30;
            gst_app_src_push_buffer(GST_APP_SRC(src), b);
        }
        gst_app_src_end_of_stream(GST_APP_SRC(src));
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        cpu += process_cpu_secs() - before;
        packets += count.load();
        if (msg) gst_message_unref(msg);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        for (auto* e : {sink, src}) gst_object_unref(e);
        gst_object_unref(pipeline);
    }
    if (packets == 0) {
        state.SkipWithError("GStreamer sent nothing");
        return;
    }
    state.counters["cpu_ns_per_packet"] = cpu * 1e9 / static_cast<double>(packets);
    state.counters["packets_per_frame"] = static_cast<double>(packets) / (kFrames * state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}
BENCHMARK(BM_Gstreamer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
