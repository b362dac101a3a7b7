#pragma once
// Keeping a session's pipeline alive from its encode thread: the capture is
// polled, restarted when it fails or stalls and replaced when the session's
// capture target changes; a broken encoder is replaced; background holds
// stop or hold the capture and start it again; and every decision is
// counted in one place, with a verdict that gives the pipeline up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log/rate_limit.hpp"
#include "base/runtime/watch.hpp"
#include "base/time.hpp"
#include "capture/capturer/capture_channel.hpp"
#include "capture/capturer/capturer.hpp"
#include "capture/capturer/pipeline_controls.hpp"
#include "core/session/encode_loop/capturer_cell.hpp"
#include "core/session/game_access/target.hpp"
#include "core/state/config/settings.hpp"
#include "core/state/records/secure_desktop_kind.hpp"
#include "encode/pipeline_records.hpp"
#include "encode/video_encoder.hpp"

namespace halvern::core::pipeline {

using secure_desktop::SecureDesktopKind;

enum class PipelineState : std::uint8_t { ok = 0, restarting = 1, failed = 2 };
enum class PipelineCause : std::uint8_t { capture_lost = 0, capture_stalled = 1, encoder_error = 2, encoder_stalled = 3 };
enum class CaptureState : std::uint8_t { running = 0, settling = 1, down = 2, held = 3, resuming = 4 };

[[nodiscard]] std::string_view state_name(PipelineState s);
[[nodiscard]] std::string_view cause_name(PipelineCause c);
[[nodiscard]] std::string_view capture_state_name(CaptureState s);

using game_access::CaptureMode;
using game_access::describe_capture_mode;
// Whether the mode captures only the game's window.
[[nodiscard]] bool captures_game_window(const CaptureMode& mode);

struct CapturerFactories {
    capture::MonitorCapturerFactory make_monitor_capturer;
    capture::GameCapturerFactory make_game_capturer;
};

struct CaptureTarget {
    CaptureMode mode;
    CapturerFactories factories;
    // The session's target as game access keeps it current.
    std::shared_ptr<game_access::CaptureTarget> cell;
    std::shared_ptr<capture::GameStatus> game_status;
    std::uint64_t version = 0;
};

// A copy of the cell's mode with its version.
[[nodiscard]] std::pair<CaptureMode, std::uint64_t> current_capture_target(const game_access::CaptureTarget& cell);
// A new, unstarted capturer for the target, or the factory's error.
[[nodiscard]] base::Result<std::unique_ptr<capture::Capturer>> start_capture(const CaptureTarget& target);
// The previous mode when the session's target changed (the new one is then
// installed and the game mode set in the game status), else none.
[[nodiscard]] std::optional<CaptureMode> take_changed_capture_target(CaptureTarget& target);

using log::RateLimit;

// The handles the supervisor is given at the session's start.
struct SupervisorSetup {
    CaptureTarget target;
    std::shared_ptr<CapturerCell> capturer;
    encode::EncoderFactory make_encoder;
    // Kept for every capture started here: the channel stays open between
    // captures.
    std::optional<capture::CaptureSender> frames;
    capture::ControlsHandle controls;
    std::shared_ptr<encode::PipelineGauges> gauges;
    std::shared_ptr<std::atomic<bool>> keyframe_wanted;
    // The published secure-desktop kind (none for the ordinary desktop);
    // absent in a process without the watch.
    std::optional<base::rt::WatchReceiver<std::optional<SecureDesktopKind>>> secure_desktop;
};

// What the encode loop drains stale frames from and receives on.
class FrameQueue {
public:
    virtual ~FrameQueue() = default;
    [[nodiscard]] virtual std::optional<capture::CapturedFrame> recv_until(base::Instant deadline) = 0;
    [[nodiscard]] virtual std::optional<capture::CapturedFrame> try_recv() = 0;
    // Frames the channel evicted since the last call.
    [[nodiscard]] virtual std::uint64_t take_evicted() = 0;
    // A spent frame's pixels, for the capture to read its next picture into.
    virtual void recycle(std::vector<std::uint8_t> buffer) { (void)buffer; }
};

class PipelineSupervisor {
public:
    PipelineSupervisor(SupervisorSetup setup, const base::Clock& clock);

    // --- outcomes of the encoder and the capture
    void note_encoded_frame(base::Instant now);
    // An encode that gave no picture: the encoder works.
    void note_encoder_answered();
    // True when the encoder is to be dropped for a replacement.
    bool judge_encode_error(base::Instant now, bool panicked, const std::string& error);
    void encoder_failed(base::Instant now, const std::string& reason);
    void capture_failed(base::Instant now, PipelineCause cause, const std::string& reason);
    void restart_capture(base::Instant now, PipelineCause cause, std::string_view why, FrameQueue& queue);
    void publish_pipeline_state();
    void finish_supervisor();

    // --- the encode thread's steps
    void turn_steps(base::Instant now, FrameQueue& queue);
    // Whether a kept picture may go on to be encoded.
    bool admit_frame(base::Instant now);
    // A new encoder when its replacement is due; none otherwise or on failure.
    [[nodiscard]] std::unique_ptr<encode::VideoEncoder> replace_encoder(base::Instant now);

    [[nodiscard]] std::optional<PipelineCause> verdict() const { return verdict_; }
    [[nodiscard]] CaptureState capture_state() const { return state_; }
    [[nodiscard]] std::uint32_t capture_failures() const { return capture_failures_; }
    [[nodiscard]] std::uint32_t encoder_failures() const { return encoder_failures_; }
    [[nodiscard]] std::optional<base::Instant> replacement_due() const { return replacement_due_; }
    [[nodiscard]] encode::PipelineGauges& gauges() { return *setup_.gauges; }
    [[nodiscard]] const CaptureTarget& target() const { return setup_.target; }

private:
    void clear_stall_evidence();
    void begin_hold(base::Instant now, FrameQueue& queue);
    void end_hold(base::Instant now, FrameQueue& queue);
    void stall_steps(base::Instant now, FrameQueue& queue);
    std::uint64_t drain(FrameQueue& queue);
    // Makes and starts a capturer for the target into `slot`; the failure
    // text ("create: …", "start: …") leaves the slot as it was.
    std::optional<std::string> start_new_capturer(std::unique_ptr<capture::Capturer>& slot);
    void watch_call(encode::WatchedCall kind, base::Instant now);
    void clear_watched_call();
    std::string since_capture_ms(base::Instant now) const;
    std::uint8_t state_cause_byte() const;

    SupervisorSetup setup_;
    const base::Clock& clock_;
    CaptureState state_ = CaptureState::running;
    PipelineCause state_cause_ = PipelineCause::capture_lost;
    bool held_in_place_ = false;
    base::Instant state_at_{};
    base::Instant next_poll_{};
    std::uint32_t capture_failures_ = 0;
    std::uint64_t refused_ = 0;
    // Stall evidence.
    std::uint64_t moves_seen_ = 0;
    std::uint64_t moves_baseline_ = 0;
    std::optional<base::Instant> first_move_;
    std::optional<base::Instant> last_move_;
    std::optional<base::Instant> next_stall_restart_;
    std::optional<base::Instant> last_stall_restart_;
    base::Duration stall_gap_ = std::chrono::seconds(10);
    std::optional<SecureDesktopKind> secure_kind_;
    std::optional<PipelineCause> verdict_;
    std::optional<base::Instant> replacement_due_;
    std::uint32_t encoder_failures_ = 0;
    std::uint32_t errors_in_row_ = 0;
    bool finished_ = false;
};

}  // namespace halvern::core::pipeline
