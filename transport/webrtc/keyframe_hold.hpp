#pragma once
// The viewer decodes H.264 whose delta frames refer to the frames before
// them: once an encoded frame fails to reach the session, every later delta
// frame would decode against a picture the viewer never got. So from the
// first frame not sent, delta frames are withheld and a keyframe is asked
// for (again at most every 500 ms while delta frames keep coming) until a
// keyframe has been written. Also here: the send-queue guard, which
// discards frames while the video's send queue is far behind, the gauge it
// reads, the warning for a negotiation that left no H.264 route, and the
// rate-limited line for the viewer's own keyframe requests.
//
// Everything runs on the peer task; nothing allocates per frame.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/runtime/channel.hpp"
#include "base/time.hpp"
#include "transport/webrtc/peer_messages.hpp"

namespace halvern::transport::webrtc {

using base::Instant;

// Why a frame was not sent: "breaker", "before_connect", "no_video",
// "write_error".
enum class ChainBreak : std::uint8_t { Breaker, BeforeConnect, NoVideo, WriteError };
[[nodiscard]] std::string_view chain_break_name(ChainBreak why);

struct BrokenChain {
    std::optional<Instant> broken_at;  // none: the chain is whole
    std::optional<Instant> last_asked_at;
    std::uint32_t lost = 0;
    std::uint32_t held = 0;
    std::uint32_t asks = 0;
    ChainBreak why = ChainBreak::Breaker;
};

// The frame path's record in the peer's state.
struct FrameHold {
    BrokenChain chain;
    bool discarding = false;
    std::uint32_t discarded = 0;
    bool refused_warned = false;
    std::uint64_t before_connect_frames = 0;
    std::uint64_t no_route_frames = 0;
    std::optional<Instant> kf_line_at;
    std::uint32_t kf_unlogged = 0;
    std::uint32_t estimate_kbps = 600;
    // The last datagram from the viewer, and the silences it ended.
    std::optional<Instant> viewer_heard_at;
    std::uint32_t silences = 0;
};

// What the frame hold shares with the rest of the peer.
struct FrameHoldLinks {
    base::rt::Sender<PeerEvent>& events;
    std::atomic<std::uint32_t>& frames_withheld;
};

inline constexpr std::uint32_t kDiscardAboveMs = 1000;
inline constexpr std::uint32_t kResumeAtOrBelowMs = 150;
inline constexpr base::Duration kAskEvery = std::chrono::milliseconds(500);

void frame_not_sent(FrameHold& h, ChainBreak why, Instant now);
// A frame that arrived before the connection was up.
void frame_before_connect(FrameHold& h, Instant now);
// A frame with no H.264 route; `reason` is the frame path's text.
void no_h264_route(FrameHold& h, std::string_view reason, Instant now);

enum class Verdict : std::uint8_t { Write, Drop };
// The send-queue guard, given a fresh queue age.
[[nodiscard]] Verdict send_queue_guard(FrameHold& h, FrameHoldLinks links, std::uint32_t age_ms, bool keyframe,
                                       std::uint32_t in_flight_bytes, Instant now);
// The hold decision for a frame that passed the guard.
[[nodiscard]] Verdict hold_decision(FrameHold& h, FrameHoldLinks links, bool keyframe, Instant now);
// After a successful write.
void frame_written(FrameHold& h, bool keyframe, Instant now);
// When the connection comes up: a broken chain asks at once.
void ask_at_connection_up(FrameHold& h, FrameHoldLinks links, Instant now);
// Offers one keyframe request (`chain_broken`) without waiting.
void ask_keyframe(FrameHold& h, FrameHoldLinks links, const BrokenChain& copy, Instant now);

// The viewer's own datagrams. While the viewer is not heard from, the path
// may be down both ways, and the media sent meanwhile lost; the ICE agent
// calls the path lost only once its consent lapses, seconds later, and the
// viewer's decoder asks for a keyframe only when its own timer runs out. So
// the first datagram after a silence of `kViewerSilence` or more, while
// media flows, asks the encoder for a keyframe at once. A viewer that
// receives video reports on it many times a second, and even a still screen
// brings a report or a consent check at least every second or two.
inline constexpr base::Duration kViewerSilence = std::chrono::seconds(2);
// Every datagram from the viewer; `media_up`: the connection is up and the
// video m-line known. Whether it asked for a keyframe.
bool viewer_heard(FrameHold& h, FrameHoldLinks links, bool media_up, Instant now);

// The pacer's last account of the video queue.
struct QueueSnapshot {
    Instant taken;
    std::optional<Instant> oldest_unsent;
};
// The age of the oldest unsent video packet: 0 with no account, one older
// than 200 ms, or nothing waiting.
[[nodiscard]] std::uint32_t send_queue_age_ms(const std::optional<QueueSnapshot>& snapshot, Instant now);

// The viewer's own request ("Fir" or "Pli"), logged at most once a second.
void note_viewer_keyframe_request(FrameHold& h, std::string_view kind, Instant now);

}  // namespace halvern::transport::webrtc
