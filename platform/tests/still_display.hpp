#pragma once
// What the tests of the X11 capture sources share about a display that
// stops answering: the lines a source logs, as a reader of the log finds
// them, and the watch of a source's waits on a server that was stopped.

#include <chrono>
#include <future>
#include <string_view>

#include "base/log/capture_sink.hpp"
#include "platform/screen_capture.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::platform::testing {

constexpr std::string_view kStoppedLine = "capture: the display stopped answering; no picture is sent until it answers";
constexpr std::string_view kAnswersLine = "capture: the display answers again; its pictures are sent again";

struct StoppedWatch {
    bool returned = false;  // false: a wait was held by the stopped server
    int outcome = 0;        // pictures given; -1: the stop was never told; -2: a wait failed
};

// The source's waits on `server`, stopped, until the source tells the stop.
// They run on a thread of their own: a wait that the stopped server held
// would hang the test, so the server goes on after a generous while (and
// always before this returns) and the fault fails the test instead.
template <class Source>
StoppedWatch watch_until_stop_told(Source& source, log::ScopedCapture& logs, Xvfb& server) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    auto watched = std::async(std::launch::async, [&] {
        int pictures = 0;
        while (logs->count(kStoppedLine) == 0) {
            if (std::chrono::steady_clock::now() > give_up) return -1;
            auto waited = source.wait(std::chrono::milliseconds(250));
            if (!waited) return -2;
            if (*waited == FrameWait::picture) ++pictures;
        }
        return pictures;
    });
    StoppedWatch watch;
    watch.returned = watched.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    server.resume();
    watch.outcome = watched.get();
    return watch;
}

}  // namespace halvern::platform::testing
