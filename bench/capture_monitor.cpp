// The primary monitor of a 1920 x 1080 Xvfb screen up to a captured frame,
// against GStreamer's ximagesrc (use-damage=false) into an appsink on the
// same display in the same run. The content moves every frame; both sides
// are paced at 60 frames a second, so time per frame shows whether a side
// keeps up, the process CPU per frame what a frame costs and the read's
// time what the grab adds to a frame's latency.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <time.h>

#include <memory>

#include "encode/scale.hpp"
#include "capture/capturer/captured_frame.hpp"
#include "capture/capturer/frame_scaler.hpp"
#include "platform/screen_capture.hpp"
#include "platform/testing/x11_draw.hpp"
#include "platform/testing/xvfb.hpp"

namespace {

using namespace halvern;

platform::Xvfb* server() {
    static platform::Xvfb* s = platform::Xvfb::start("1920x1080x24").release();
    return s;
}

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Moving content: a window that changes colour every frame, over the whole
// screen (argument 0: a game) or a 240 x 120 corner of it (1: a clock on a
// still desktop).
struct Mover {
    Mover(const std::string& display, bool corner) : draw(display), corner(corner) {
        win = draw.window(0, 0, 1920, 1080, 0);
    }
    void step() {
        draw.fill(win, 0, 0, corner ? 240 : 1920, corner ? 120 : 1080, (n++ * 0x010305u) & 0xffffff);
    }
    platform::XDraw draw;
    bool corner;
    std::uint64_t win = 0;
    std::uint32_t n = 0;
};

void BM_HalvernMonitor(benchmark::State& state) {
    if (!server()) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    Mover mover(server()->display(), state.range(0) == 1);
    auto source = platform::open_x11_monitor({false, -1, server()->display()});
    if (!source) {
        state.SkipWithError(source.error().display().c_str());
        return;
    }
    auto scaler = encode::box_filter_scalers()();
    std::vector<std::uint8_t> scratch;
    // The buffer of the frame before, handed back as the encode thread
    // hands spent frames back through the capture channel.
    std::vector<std::uint8_t> spare;
    std::uint64_t frames = 0;
    double read_ms = 0;
    double cpu0 = process_cpu_ms();
    for (auto _ : state) {
        mover.step();
        auto w = (*source)->wait(std::chrono::seconds(1));
        if (!w || *w != platform::FrameWait::picture) continue;
        std::uint32_t width = 0, height = 0;
        if (scratch.capacity() == 0) scratch.swap(spare);
        const auto before = std::chrono::steady_clock::now();
        if (!(*source)->read(scratch, width, height)) continue;
        read_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
        // As the monitor capture's handler does: a picture under the bound
        // goes out as read, anything else through the scaler.
        capture::CapturedFrame frame;
        auto to = capture::fit_size(width, height, 1080);
        if (to == capture::FrameSize{width, height}) {
            frame.data.swap(scratch);
        } else {
            to = *scaler->scale_to_fit(scratch, width, height, 1080, frame.data);
        }
        frame.width = to.width;
        frame.height = to.height;
        benchmark::DoNotOptimize(frame.data.data());
        spare = std::move(frame.data);
        ++frames;
    }
    const double n = static_cast<double>(std::max<std::uint64_t>(frames, 1));
    state.counters["cpu_ms_per_frame"] = (process_cpu_ms() - cpu0) / n;
    state.counters["read_ms_per_frame"] = read_ms / n;
    state.counters["frames"] = static_cast<double>(frames);
}

void BM_GstreamerXimagesrc(benchmark::State& state) {
    if (!server()) {
        state.SkipWithError("Xvfb is not available");
        return;
    }
    gst_init(nullptr, nullptr);
    Mover mover(server()->display(), state.range(0) == 1);
    std::string desc = "ximagesrc display-name=" + server()->display() +
                       " use-damage=false show-pointer=false ! video/x-raw,framerate=60/1 ! "
                       "appsink name=sink sync=false max-buffers=2 drop=true";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &error);
    if (!pipeline) {
        state.SkipWithError(error ? error->message : "gst_parse_launch failed");
        return;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::uint64_t frames = 0;
    double cpu0 = process_cpu_ms();
    for (auto _ : state) {
        mover.step();
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
        if (!sample) continue;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            capture::CapturedFrame frame;
            frame.data.assign(map.data, map.data + map.size);
            frame.width = 1920;
            frame.height = 1080;
            benchmark::DoNotOptimize(frame.data.data());
            gst_buffer_unmap(buffer, &map);
            ++frames;
        }
        gst_sample_unref(sample);
    }
    state.counters["cpu_ms_per_frame"] = (process_cpu_ms() - cpu0) / static_cast<double>(std::max<std::uint64_t>(frames, 1));
    state.counters["frames"] = static_cast<double>(frames);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

BENCHMARK(BM_HalvernMonitor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_GstreamerXimagesrc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
