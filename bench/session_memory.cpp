// Memory one viewer's media session holds, beside GStreamer's RTP sender.
//
// - SessionMemory/0 (negotiated): a lone `Rtc` built as the peer builds it
//   (the built-in H.264 set) that has accepted Chromium's viewer offer and
//   made its answer. Counter `bytes`: the heap it holds.
// - SessionMemory/1 (10 s at 8 Mbit/s): our `Rtc` against the browser-like
//   peer on the simulated network, brought up (ICE, DTLS, SCTP), then 10 s
//   of 30 frames a second of 33,333 bytes written, paced, protected and
//   answered with the peer's feedback. Counter `bytes`: the negotiated figure
//   plus what our side allocated in its calls and still holds (allocations
//   are told apart by the call they are made in); `peak_bytes` its highest.
// - GstreamerMemory/0 and /1: appsrc ! rtph264pay mtu=1200 ! srtpenc !
//   appsink, playing with nothing pushed, and after the same 10 s of frames
//   pushed and pulled out. Counter `bytes`: the heap the pipeline holds
//   (glibc's allocation totals over every arena, against the moment before
//   the pipeline was made; its plug-ins were loaded by an earlier pipeline).
//
// Our figures count the bytes asked of operator new; GStreamer's count
// malloc's chunks, so they carry a few bytes of allocator overhead each.

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench/chromium_offer.hpp"
#include "media/format/codec_match.hpp"
#include "media/rtc/send/tests/session_fixture.hpp"
#include "media/rtc/tests/peer_receiver.hpp"
#include "media/rtc/tests/two_ends.hpp"
#include "media/sdp/parse.hpp"

// --- Counting what our side allocates -----------------------------------------

namespace {

// Each counted block starts with its size and whose it is.
struct alignas(alignof(std::max_align_t)) BlockHead {
    std::size_t size;
    bool ours;
};

thread_local bool g_ours = false;
std::atomic<std::int64_t> g_live_ours{0};
std::atomic<std::int64_t> g_peak_ours{0};

void* counted_alloc(std::size_t size) {
    auto* head = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + size));
    if (!head) throw std::bad_alloc();
    head->size = size;
    head->ours = g_ours;
    if (head->ours) {
        const auto live = g_live_ours.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
        auto peak = g_peak_ours.load();
        while (live > peak && !g_peak_ours.compare_exchange_weak(peak, live)) {
        }
    }
    return head + 1;
}

void counted_free(void* p) {
    if (!p) return;
    auto* head = static_cast<BlockHead*>(p) - 1;
    if (head->ours) g_live_ours.fetch_sub(static_cast<std::int64_t>(head->size));
    std::free(head);
}

void set_ours(bool on) { g_ours = on; }

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using namespace pelago;
using namespace std::chrono_literals;

constexpr int kFramesPerSecond = 30;
constexpr int kRunFrames = 10 * kFramesPerSecond;  // 10 s
constexpr std::size_t kFrameBytes = 8'000'000 / 8 / kFramesPerSecond;  // 8 Mbit/s

// Frame `i` of the run: a keyframe first, then delta frames of the same size.
std::vector<std::uint8_t> frame(int i) {
    auto f = rtc::fixture::keyframe(kFrameBytes - 30, static_cast<std::uint8_t>(i));
    if (i > 0) f[21] = 0x41;  // a non-IDR slice
    return f;
}

std::int64_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

// Bytes a lone `Rtc` holds once it has answered Chromium's offer.
std::int64_t negotiated_bytes() {
    halvern::base::ManualClock clock;
    halvern::base::SeededRandom random{7};
    auto offer = sdp::parse_sdp(kChromiumOffer);
    if (!offer) return -1;
    RtcConfig config;
    config.set_dtls_cert(test::shared_cert(0));
    config.raw_packet_mirror = true;
    config.bwe_start_bitrate = 8'000'000;
    config.stats_interval = 1s;
    retain_codec_config(config.codec_config);
    const auto before = g_live_ours.load();
    set_ours(true);
    std::optional<Rtc> rtc(Rtc::make(config, clock, random).value());
    bool answered = false;
    {
        // The answer goes to the owner; only what the session keeps counts.
        const auto answer = rtc->accept_offer(std::move(*offer));
        answered = answer.has_value();
    }
    set_ours(false);
    const auto held = g_live_ours.load() - before;
    set_ours(true);
    rtc.reset();
    set_ours(false);
    return answered ? held : -1;
}

void BM_SessionMemory(benchmark::State& state) {
    const bool streamed = state.range(0) != 0;
    std::int64_t bytes = 0;
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t negotiated = negotiated_bytes();
        if (negotiated < 0) {
            state.SkipWithError("the lone session did not answer");
            return;
        }
        bytes = negotiated;
        if (!streamed) continue;

        test::TwoEnds t({.bwe_start_bitrate = 8'000'000, .through_offer = true});
        test::PeerReceiver receiver(t.peer, t.rtc(), t.now());
        receiver.keep_frames = false;
        t.peer.media = &receiver;
        const auto base = g_live_ours.load();
        g_peak_ours = base;
        test::rtc_call_scope = &set_ours;
        if (!t.bring_up()) {
            test::rtc_call_scope = nullptr;
            state.SkipWithError("the session did not come up");
            return;
        }
        std::optional<Mid> mid;
        for (const auto& m : t.rtc().session().medias) {
            if (m.kind == MediaKind::Video) mid = m.mid;
        }
        if (!mid) {
            test::rtc_call_scope = nullptr;
            state.SkipWithError("no video media");
            return;
        }
        set_ours(true);
        t.rtc().set_desired_bitrate(10'000'000);
        set_ours(false);
        for (int i = 0; i < kRunFrames; ++i) {
            const auto data = frame(i);
            set_ours(true);
            auto w = t.rtc().media_writer(*mid);
            const bool written =
                w && write_media(*w, 102, t.now(), MediaTime(90000 + i * 3000, 90000), data).has_value();
            set_ours(false);
            if (!written) {
                test::rtc_call_scope = nullptr;
                state.SkipWithError("a frame was not written");
                return;
            }
            t.poll();
            t.run_for(std::chrono::microseconds(1'000'000 / kFramesPerSecond));
        }
        test::rtc_call_scope = nullptr;
        bytes = negotiated + (g_live_ours.load() - base);
        peak = negotiated + (g_peak_ours.load() - base);
        state.counters["frames_at_peer"] = static_cast<double>(receiver.frame_count);
        // What is left is the peer's and ours alike: nothing of it counts.
    }
    state.SetLabel(streamed ? "10 s at 8 Mbit/s" : "negotiated");
    state.counters["bytes"] = static_cast<double>(bytes);
    if (streamed) state.counters["peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_SessionMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// One GStreamer sender; `frames` pushed through and pulled out.
std::int64_t gstreamer_bytes(int frames) {
    GError* error = nullptr;
    const std::int64_t before = heap_in_use();
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
        "rtph264pay mtu=1200 ! "
        "srtpenc key=070707070707070707070707070707070707070707070707070707070707 ! "
        "appsink name=sink sync=false",
        &error);
    if (!pipeline || error) return -1;
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::uint64_t pulled = 0;
    for (int i = 0; i < frames; ++i) {
        const auto data = frame(i);
        GstBuffer* b = gst_buffer_new_memdup(data.data(), data.size());
        GST_BUFFER_PTS(b) = static_cast<GstClockTime>(i) * GST_SECOND / kFramesPerSecond;
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
        while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), i == frames - 1 ? GST_SECOND / 10 : 0)) {
            ++pulled;
            gst_sample_unref(s);
        }
    }
    if (frames == 0) {
        gst_element_get_state(pipeline, nullptr, nullptr, GST_SECOND / 10);
    }
    const std::int64_t held = heap_in_use() - before;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return frames > 0 && pulled == 0 ? -1 : held;
}

void BM_GstreamerMemory(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    const bool streamed = state.range(0) != 0;
    const int frames = streamed ? kRunFrames : 0;
    // Load the plug-ins once, outside the figure.
    (void)gstreamer_bytes(2);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = gstreamer_bytes(frames);
        if (bytes < 0) {
            state.SkipWithError("GStreamer sent nothing");
            return;
        }
    }
    state.SetLabel(streamed ? "10 s at 8 Mbit/s" : "playing");
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GstreamerMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
