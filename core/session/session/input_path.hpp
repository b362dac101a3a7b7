#pragma once
// What a session does with one message of the viewer's "input" channel:
// the input contract first (size, UTF-8, one readable message, the field
// rules), then the backlog drain, then the part of the program that acts on
// the message's kind. A message that breaks the contract is dropped whole
// and counted; warnings are said once a session and the counts go out in
// the session's "input" line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/runtime/channel.hpp"
#include "base/time.hpp"
#include "core/quality/bg_hold/bg_hold.hpp"
#include "core/session/clipboard/sync.hpp"
#include "core/session/input_drain/drain.hpp"
#include "core/session/input_session/input_session.hpp"
#include "core/session/own_windows/guard.hpp"
#include "core/session/quality_task/control_inputs.hpp"
#include "core/session/viewer_report/viewer_report.hpp"
#include "core/state/records/input_burst_meter.hpp"
#include "core/state/records/journal/journal.hpp"
#include "core/state/records/journal/sessions.hpp"
#include "encode/pipeline_records.hpp"
#include "protocol/input_message.hpp"
#include "transport/webrtc/peer_messages.hpp"

namespace halvern::core::session {

inline constexpr std::size_t kMaxInputBytes = 4096;
inline constexpr std::size_t kMaxTextChars = 1024;
inline constexpr base::Duration kInputWindow = std::chrono::seconds(10);
inline constexpr base::Duration kBinaryTraceEvery = std::chrono::seconds(1);

// One session's input counts for the current window, with the session's
// once-said flags. The apply step counts what it injects, refuses or holds
// back in `applied`.
struct InputTallies {
    own_windows::InputTallies applied;
    std::uint64_t malformed = 0, oversized = 0, text_too_long = 0, drained = 0;
    std::optional<base::Instant> window_start;
    records::InputBurstMeter bursts;
    bool oversized_warned = false, malformed_said = false, text_too_long_warned = false;

    // The counts that make a window worth a line.
    [[nodiscard]] std::uint64_t counted() const;
};

// Notes one event handed on or drained, for the burst and gap figures.
void note_input_arrival(InputTallies& tallies, base::Instant now);
// The "input" line for the window, when it counted anything; the window and
// its counts start again either way. Nothing without a window.
void input_window_summary(InputTallies& tallies, std::string_view session, base::Instant now);
void note_text_too_long(InputTallies& tallies, std::string_view session, std::size_t chars, base::Instant now);
void note_malformed_input(InputTallies& tallies, std::string_view session, std::string_view reason,
                          std::size_t bytes, base::Instant now);

// The viewer's latency figures into the quality-control inputs, in tenths
// of a millisecond, and the frames its latency reports counted.
void note_viewer_latency(control::ControlInputs& cells, double jbuf_ms, double jitter_ms, std::uint32_t frames,
                         std::string_view session);

// "auto" gives 0, "360", "540", "720" or "1080" (a leading "+" allowed) that
// height; anything else none.
[[nodiscard]] std::optional<std::uint32_t> parse_quality_pin(std::string_view q);

// The message, or the reason it is refused: its "t" (or "?"), ": " and the
// reader's or the field rule's text.
[[nodiscard]] std::expected<protocol::InputMessage, std::string> read_input_message(std::string_view text);
// The reason of a refused message: its "t" (or "?"), ": " and `error`.
[[nodiscard]] std::string input_refusal(std::string_view text, std::string_view error);

// What the path hands each kind to; every part but the input session may
// be absent.
struct InputPathParts {
    std::string session;
    input_session::SharedInputSession input;
    std::shared_ptr<own_windows::WindowReader> window_reader;
    // The pipeline cell whose pointer-move counter absolute moves raise;
    // none when pointer moves are no stall evidence.
    std::shared_ptr<encode::PipelineGauges> pointer_evidence;
    std::shared_ptr<own_windows::SharedInputCounters> counters = std::make_shared<own_windows::SharedInputCounters>();
    std::shared_ptr<bg_hold::BackgroundHold> hold;
    std::shared_ptr<std::atomic<std::int32_t>> quality_pin = std::make_shared<std::atomic<std::int32_t>>(0);
    std::shared_ptr<control::ControlInputs> control_inputs = std::make_shared<control::ControlInputs>();
    std::shared_ptr<viewer_report::ViewerDelivery> delivery = std::make_shared<viewer_report::ViewerDelivery>();
    std::shared_ptr<viewer_report::ViewerFigures> figures = std::make_shared<viewer_report::ViewerFigures>();
    std::shared_ptr<std::atomic<bool>> keyframe_owed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<journal::Journal> journal;
    std::optional<base::rt::Sender<clipboard::ClipboardInput>> clipboard;
    std::optional<base::rt::Sender<transport::webrtc::PeerControl>> peer;
    base::Instant reference{};
    // Above 0: injection runs on a lane of its own with this bound, and the
    // caller never waits on the injector; 0 injects in the caller.
    std::size_t lane_bound = 0;
};

class InjectionLane;
struct LaneTallies;

class InputPath {
public:
    InputPath(InputPathParts parts, base::Instant task_start);
    ~InputPath();
    InputPath(const InputPath&) = delete;
    InputPath& operator=(const InputPath&) = delete;

    // One message; false when the session's input is refused or has ended
    // (the input-event task then ends). The contract's messages are text: a
    // binary one is refused as malformed, whatever it holds.
    [[nodiscard]] bool on_message(std::span<const std::uint8_t> bytes, base::Instant now, bool binary = false);

    // With the lane's counts so far.
    InputTallies& tallies();
    // Ends the injection lane (what it still holds is dropped); waits for
    // the call in progress.
    void stop_injection();
    // Runs `call` after the input handed on so far has been injected: on
    // the injection lane when there is one, at once otherwise.
    void after_injected(std::function<void()> call);
    input_drain::InputDrain& drain() { return drain_; }
    viewer_report::ViewerReportState& reports() { return reports_; }
    InputPathParts& parts() { return p_; }
    // Set by a release-all message: the caller clears its silence deadline.
    [[nodiscard]] bool take_release_all() { return std::exchange(release_all_, false); }

private:
    bool apply(const protocol::InputMessage& message, base::Instant now);
    bool inject(const protocol::InputMessage& message, own_windows::InputTallies& applied);
    bool hand_to_lane(const protocol::InputMessage& message, base::Instant now);
    void apply_other(const protocol::InputMessage& message, base::Instant now);

    InputPathParts p_;
    InputTallies tallies_;
    input_drain::InputDrain drain_;
    viewer_report::ViewerReportState reports_;
    std::optional<std::pair<double, double>> last_position_;
    bool vis_parse_warned_ = false;
    // The trace of binary messages, at most one line a second.
    std::optional<base::Instant> binary_traced_;
    std::uint64_t binary_untraced_ = 0;
    bool platform_noted_;
    bool release_all_ = false;
    std::shared_ptr<LaneTallies> lane_tallies_;
    std::unique_ptr<InjectionLane> lane_;
};

}  // namespace halvern::core::session
