#pragma once
// The media neighbours of a session start for the session tests: an encoder
// that encodes nothing and a capturer that counts its stops.

#include <atomic>
#include <memory>
#include <optional>

#include "capture/capturer/capture_channel.hpp"

#include "base/testing/eventually.hpp"
#include "capture/capturer/capturer.hpp"
#include "core/orchestrator/offload/book.hpp"
#include "encode/video_encoder.hpp"

namespace halvern::core::session::testing {

class QuietEncoder final : public encode::VideoEncoder {
public:
    base::Result<std::optional<encode::EncoderOutput>> encode(const capture::CapturedFrame&) override {
        return std::nullopt;
    }
    void request_keyframe() override {}
    void retarget(std::uint32_t, std::uint32_t) override {}
    std::optional<std::uint32_t> stats() override { return std::nullopt; }
    std::optional<std::uint32_t> max_qp() const override { return 46; }
};

class CountingCapturer final : public capture::Capturer {
public:
    explicit CountingCapturer(std::shared_ptr<std::atomic<int>> stops,
                              std::shared_ptr<std::optional<capture::CaptureSender>> out = nullptr)
        : stops_(std::move(stops)), out_(std::move(out)) {}
    // Keeps the frames' sender where the test can send on it.
    base::Result<void> start(capture::CaptureSender frames, capture::ControlsHandle) override {
        if (out_) *out_ = std::move(frames);
        return {};
    }
    void stop() override { ++*stops_; }
    base::Result<void> status() override { return {}; }
    bool hold(bool) override { return false; }

private:
    std::shared_ptr<std::atomic<int>> stops_;
    std::shared_ptr<std::optional<capture::CaptureSender>> out_;
};

// Waits until no job of the book runs: a job's thread reads its clock as it
// ends, so the test's runtime must outlive it.
inline bool jobs_ended(const offload::OffloadBook& book) {
    return base::testing::eventually([&] {
        for (std::string_view what : {"input-close", "input-end", "capture-stop", "release-all", "capture-start",
                                      "input-open", "make-encoder"}) {
            if (offload::tally_count(book.running_jobs, what) != 0) return false;
        }
        return true;
    });
}

}  // namespace halvern::core::session::testing
