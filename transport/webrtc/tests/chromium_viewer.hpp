#pragma once
// Tests only: headless Chromium as the viewer of our whole peer, on loopback
// alone. `ViewerRig` is what each such test sets up: the `lo`-only
// namespace, the page read from the test data and served on 127.0.0.1, a
// runtime, an OpenH264 encoder and the browser with a home of its own. Its
// `serve` loop answers the page, sets the peer up on the page's first offer
// and ends on "/done"; between requests the test's own turn reads the
// peer's events and sends frames, and the test answers its own paths.
// `run_chromium_viewer` is the test body's frame around it.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/runtime.hpp"
#include "base/testing/temp_dir.hpp"
#include "encode/h264_encoder.hpp"
#include "media/testing/browser.hpp"
#include "transport/webrtc/peer_task.hpp"

namespace halvern::transport::webrtc::test {

namespace browser = pelago::testing::browser;

class ViewerRig {
public:
    using Clock = browser::Clock;
    // The peer's set-up for the offer the page posted (`offer()`).
    using SetUp = std::function<base::rt::Awaitable<base::Result<PeerHandles>>()>;
    // A request the rig does not answer itself: true when the test did.
    using OnRequest = std::function<bool(const browser::Request&, int fd)>;

    // Reports "skip" or "error" to `out` and gives nothing when the rig
    // cannot stand here. `default_data` is the page's folder when
    // HALVERN_TEST_DATA is not set.
    static std::unique_ptr<ViewerRig> open(int out, const std::filesystem::path& chromium, const std::string& page,
                                           const std::filesystem::path& default_data) {
        if (auto why = browser::enter_loopback_namespace()) {
            browser::report(out, "skip", "unshare -rn is not permitted: " + *why);
            return nullptr;
        }
        auto rig = std::unique_ptr<ViewerRig>(new ViewerRig(out));
        const char* data = std::getenv("HALVERN_TEST_DATA");
        rig->page_ = browser::read_file((data ? std::filesystem::path(data) : default_data) / page);
        std::string url;
        rig->listener_ = browser::listen_loopback(page, url);
        auto encoder = encode::H264Encoder::build();
        if (rig->listener_ < 0 || !encoder) {
            browser::report(out, "error", "no loopback listener or no encoder");
            return nullptr;
        }
        rig->encoder = std::move(*encoder);
        try {
            rig->home_dir_.emplace("halvern-viewer");
        } catch (const std::exception& e) {
            browser::report(out, "error", std::string("no home for the browser: ") + e.what());
            return nullptr;
        }
        rig->home_ = rig->home_dir_->path();
        rig->child_ = browser::start_browser(browser::chromium_args(chromium, rig->home_, url), rig->home_);
        return rig;
    }

    ViewerRig(const ViewerRig&) = delete;
    ViewerRig& operator=(const ViewerRig&) = delete;

    ~ViewerRig() {
        if (child_ > 0) browser::stop_browser(child_);
        if (handles) handles->closer.close_peer();
        handles.reset();
        runtime.stop();
        if (listener_ >= 0) close(listener_);
    }

    // Until the page posts "/done" or two minutes pass: `turn` every few
    // milliseconds, the test's requests to `request`.
    void serve(const SetUp& set_up, const std::function<void()>& turn, const OnRequest& request) {
        using namespace std::chrono_literals;
        bool done = false;
        const auto deadline = Clock::now() + 120s;
        while (!done && Clock::now() < deadline) {
            pollfd p{listener_, POLLIN, 0};
            (void)poll(&p, 1, 5);
            turn();
            if (!(p.revents & POLLIN)) continue;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            if (auto r = browser::read_request(fd, Clock::now() + 5s)) {
                if (r->method == "GET") {
                    browser::respond(fd, 200, "text/html", page_);
                } else if (r->path == "/offer" && !handles) {
                    offer_ = r->body;
                    auto made = runtime.spawn("set-up", set_up()).blocking_join(base::rt::system_timers().after(10s));
                    if (made && *made) {
                        handles.emplace(std::move(**made));
                        browser::respond(fd, 200, "application/sdp", handles->answer);
                    } else {
                        browser::report(out_, "error", "the set-up failed");
                        browser::respond(fd, 500, "text/plain", "");
                    }
                } else if (request(*r, fd)) {
                } else if (r->path == "/result") {
                    browser::report(out_, "viewer", r->body);
                    browser::respond(fd, 200, "text/plain", "");
                } else {
                    browser::respond(fd, 200, "text/plain", "");
                    done = r->path == "/done";
                }
            }
            close(fd);
        }
        if (!done) browser::report(out_, "error", "the browser did not finish in time");
    }

    // The offer the page posted; it outlives the set-up that reads it.
    [[nodiscard]] const std::string& offer() const { return offer_; }

    // Whether the next frame of a 30 fps stream is due (and, if so, the one
    // after it is planned).
    bool frame_due() {
        if (Clock::now() < next_frame_) return false;
        next_frame_ = Clock::now() + std::chrono::milliseconds(33);
        return true;
    }

    // Encodes the picture and offers it on the frame channel.
    void send_picture(const capture::CapturedFrame& picture) {
        auto encoded = encoder->encode(picture);
        if (!handles || !encoded || !*encoded) return;
        EncodedFrame f{std::move((*encoded)->data), std::nullopt, (*encoded)->capture_ms, (*encoded)->keyframe};
        (void)handles->frames.try_send(std::move(f));
    }

    [[nodiscard]] int out() const { return out_; }

    base::rt::Runtime runtime{base::rt::RuntimeOptions{.workers = 2}};
    std::unique_ptr<encode::H264Encoder> encoder;
    std::optional<PeerHandles> handles;

private:
    explicit ViewerRig(int out) : out_(out) {}

    int out_;
    int listener_ = -1;
    pid_t child_ = -1;
    std::optional<base::testing::TempDir> home_dir_;  // goes once the browser has ended
    std::filesystem::path home_;
    std::string page_;
    std::string offer_;
    Clock::time_point next_frame_ = Clock::now();
};

// The test body's frame: skipped outside the browser tests' own entries or
// without Chromium, else `serve` runs in a child and its verdicts come back.
inline browser::Verdicts run_chromium_viewer(const std::function<void(const std::filesystem::path&, int)>& serve) {
    browser::Verdicts v;
    if (auto why = browser::not_here()) {
        v.skipped = *why;
        return v;
    }
    const std::filesystem::path chromium = "/usr/bin/chromium";
    if (!std::filesystem::exists(chromium)) {
        v.skipped = "no " + chromium.string();
        return v;
    }
    return browser::run_reporting([&](int out) { serve(chromium, out); });
}

}  // namespace halvern::transport::webrtc::test
