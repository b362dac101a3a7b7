#pragma once
// A session's heartbeat to the viewer and its encode watchdog. Once a
// second, and at once when what it reports changes, it tells the viewer how
// the picture pipeline is doing (the "hb" message on the "cursor" channel).
// It watches the call the encode thread is busy in: stalled from 5 s, and
// from 15 s, confirmed one beat and at least 1 s later, the session is ended
// through the orchestrator, since nothing can interrupt the call. Also the
// encode thread's body, which hands a failure of its loop to the
// orchestrator the same way.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/timers.hpp"
#include "base/runtime/watch.hpp"
#include "base/time.hpp"
#include "capture/capturer/game_status.hpp"
#include "capture/capturer/pipeline_controls.hpp"
#include "core/orchestrator/agent/session_event.hpp"
#include "core/quality/bg_hold/bg_hold.hpp"
#include "core/session/encode_loop/encode_loop.hpp"
#include "core/session/input_reach/input_reach.hpp"
#include "core/state/records/secure_desktop/watch.hpp"
#include "encode/pipeline_records.hpp"
#include "protocol/agent_message.hpp"
#include "transport/webrtc/peer_messages.hpp"

namespace halvern::core::session {

inline constexpr base::Duration kBeatEvery = std::chrono::seconds(1);
inline constexpr std::uint64_t kStallMs = 5000;
inline constexpr std::uint64_t kFatalMs = 15000;
inline constexpr base::Duration kFatalConfirm = std::chrono::seconds(1);
inline constexpr std::uint64_t kStillAfterMs = 1000;

// What the session's beats learnt of its input reach, for its reports: the
// latest verdict and two marks that stay once set.
struct ReachMarks {
    std::mutex mutex;
    std::optional<input_reach::ReachState> latest;
    bool driver_seen_open = false;
    bool driver_seen_missing = false;
};

struct HeartbeatSetup {
    std::string session;
    std::shared_ptr<encode::PipelineGauges> cell;
    // The rung in force (height bound and frame rate).
    capture::ControlsHandle rung;
    // The control task's network-stall flag.
    std::shared_ptr<std::atomic<bool>> net_stall = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<capture::GameStatus> game_status;
    // The game helper's launching flag; none when no helper runs.
    std::shared_ptr<base::rt::Watch<bool>> helper_launching;
    std::shared_ptr<bg_hold::BackgroundHold> hold;  // may be null
    std::shared_ptr<secure_desktop::PublishedKind> secure_desktop;  // may be null
    // The input reach watch's update for this session; may block (it runs
    // under block-in-place). Empty: the driver reads unknown.
    std::function<input_reach::ReachState(const std::string&)> update_reach;
    std::shared_ptr<ReachMarks> reach_marks = std::make_shared<ReachMarks>();
    base::rt::Sender<transport::webrtc::PeerControl> peer;
    base::rt::Sender<agent::SessionEvent> events;
    std::shared_ptr<std::atomic<bool>> ending;
};

// The heartbeat's state and its beat, without the runtime.
class Heartbeat {
public:
    explicit Heartbeat(HeartbeatSetup setup);

    enum class After : std::uint8_t { wait, stop };
    // One beat at `now`: built, watched, logged, offered to the peer.
    After beat(base::Instant now);

    // The beats built so far.
    [[nodiscard]] std::uint64_t sent() const { return seq_; }
    [[nodiscard]] HeartbeatSetup& setup() { return s_; }

private:
    struct Signature {
        protocol::PipelineState state{};
        std::optional<protocol::PipelineCause> cause;
        bool still = false, net_stall = false;
        bool game = false;
        protocol::GameWindowState window{};
        bool launching = false;
        std::optional<std::uint32_t> w, h;
        bool no_driver = false, input_blocked = false, bg_hold = false;
        std::optional<protocol::SecureDesktopKind> secure_desktop;
        friend bool operator==(const Signature&, const Signature&) = default;
    };
    struct Candidate {
        std::uint64_t call = 0;
        base::Instant seen{};
    };
    void watch(std::uint64_t level, std::uint64_t call, std::uint8_t kind, std::uint64_t for_ms, base::Instant now);

    HeartbeatSetup s_;
    std::optional<base::rt::WatchReceiver<std::optional<secure_desktop::SecureDesktopKind>>> secure_rx_;
    std::uint64_t seq_ = 0;
    bool stall_reported_ = false;
    std::optional<Candidate> candidate_;
    bool end_sent_ = false;
    std::optional<Signature> previous_;
};

// The task: beats at the interval's ticks (the first at once; a late tick
// delays the next) and at every change of the pipeline cell, the game
// status, the helper's flag, the background hold or the secure desktop.
[[nodiscard]] base::rt::Awaitable<void> run_heartbeat(HeartbeatSetup setup, base::rt::Timers& timers);

// The encode thread's body: the encode loop, then its failure, unless the
// session is ending already, to the orchestrator.
void deliver_pipeline_failure(pipeline::EncodeLoopSetup loop, std::string session,
                              base::rt::Sender<agent::SessionEvent> events, std::shared_ptr<std::atomic<bool>> ending);

}  // namespace halvern::core::session
