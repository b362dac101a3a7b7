#pragma once
// One viewer's peer: what the set-up gives it (`PeerOptions`), what the
// caller gets back (`PeerHandles`), the host's hooks, and the peer's state
// record, owned by the peer task alone. `PeerState` is a record of records,
// one per concern; the gauges and the path slot are the only parts shared
// with the session's other tasks (atomics, and a mutex for the slot).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"
#include "base/runtime/watch.hpp"
#include "base/time.hpp"
#include "encode/pipeline_records.hpp"
#include "media/ice/addr.hpp"
#include "media/rtc/event.hpp"
#include "transport/mdns/mdns.hpp"
#include "transport/playout/controller.hpp"
#include "transport/shaper/profile.hpp"
#include "transport/socket/peer_socket.hpp"
#include "transport/timer/timer.hpp"
#include "transport/webrtc/farewell.hpp"
#include "transport/webrtc/keyframe_hold.hpp"
#include "transport/webrtc/path_traffic.hpp"
#include "transport/webrtc/peer_gauges.hpp"
#include "transport/webrtc/peer_messages.hpp"
#include "transport/webrtc/peer_turn.hpp"
#include "transport/webrtc/rtc_port.hpp"
#include "transport/webrtc/rtx_trace.hpp"
#include "transport/webrtc/srflx_wait.hpp"
#include "transport/webrtc/viewer_candidates.hpp"
#include "transport/webrtc/viewer_signal.hpp"

namespace halvern::transport::webrtc {

using encode::EncodedFrame;
using pelago::ice::IpAddr;
using pelago::ice::SocketAddr;

// The ICE check schedule a caller may put in place of the agent's own.
struct IceTiming {
    base::Duration initial_rto{};
    base::Duration max_rto{};
    std::size_t retransmits = 0;
};

// A data channel the viewer opens, as the host's hooks see it.
enum class ChannelDelivery : std::uint8_t { ReliableOrdered, UnorderedLatest, Other };
enum class ChannelRole : std::uint8_t { Input, Cursor, Refuse };
struct ChannelOffer {
    std::string label;
    ChannelDelivery delivery = ChannelDelivery::Other;
    bool input_open = false;
    bool cursor_open = false;
};

// The host's own operations, for a peer run by a host of its own (tests,
// tools); the session driver installs none. Every operation runs on the
// peer task and must not call back into the peer.
class HostHooks {
public:
    virtual ~HostHooks() = default;
    virtual bool accept_datagram(const SocketAddr& source) = 0;
    virtual std::optional<std::string> on_viewer_candidate(const IceCandidate& candidate, const SocketAddr& local_addr) = 0;
    virtual std::optional<std::string> on_viewer_offer(const std::string& sdp) = 0;
    virtual bool accept_mdns_candidate(const IceCandidate& candidate, std::string_view name) = 0;
    virtual base::Result<std::string> rewrite_answer(std::string answer, const SocketAddr& local_addr) = 0;
    virtual void on_path_lost() = 0;
    virtual void on_peer_end() = 0;
    virtual ChannelRole on_channel_open(const ChannelOffer& offer) = 0;
    virtual void on_channel_close(ChannelRole role) = 0;
    virtual bool on_channel_data(ChannelRole role, std::vector<std::uint8_t> data, bool binary, base::Instant now) = 0;
    virtual void on_input_channel_failed() = 0;
    virtual bool accept_cursor_report(std::size_t bytes, std::size_t buffered) = 0;
    virtual void on_cursor_channel_failed() = 0;
};

struct PeerOptions {
    std::optional<std::vector<IpAddr>> host_ips;
    base::Duration grace_visible = std::chrono::seconds(20);
    base::Duration grace_hidden = std::chrono::seconds(660);
    base::Duration srflx_wait = std::chrono::milliseconds(4500);
    std::optional<IceTiming> ice_timing;
    std::shared_ptr<shaper::LinkShaper> link_shaper;
    std::unique_ptr<HostHooks> host_hooks;
    bool send_pair_watch = true;
};

// The peer's verdict on its path, for the session's end report.
struct PeerPath {
    std::string stage = "new";  // "new", "ice", "dtls" or "connected"
    std::optional<std::string> verdict;
    std::optional<std::uint64_t> dtls_after_ice_ms;
    std::optional<std::string> pair_local_kind;
    std::optional<std::string> pair_remote_kind;
    std::optional<std::string> relay_transport;
    friend bool operator==(const PeerPath&, const PeerPath&) = default;
};
struct PeerPathSlot {
    std::mutex mutex;
    std::optional<PeerPath> path;
};

// The orchestrator's side of the close handle: `close_peer` asks; when
// every closer is gone the handle reads as closed.
class PeerCloser {
public:
    PeerCloser() = default;
    explicit PeerCloser(std::shared_ptr<base::rt::Watch<bool>> flag) : flag_(std::move(flag)) {}
    void close_peer() const {
        if (flag_) flag_->send(true);
    }

private:
    std::shared_ptr<base::rt::Watch<bool>> flag_;
};

struct PeerHandles {
    std::string answer;
    base::rt::Sender<EncodedFrame> frames;
    SignalQueueHandle signals;
    std::shared_ptr<SignalCounters> signal_counters;
    base::rt::Sender<PeerControl> control;
    PeerCloser closer;
    base::rt::Receiver<PeerEvent> events;
    std::shared_ptr<PeerGauges> gauges;
    std::shared_ptr<PeerPathSlot> peer_path;
    base::rt::JoinHandle<void> task;
};

inline constexpr std::size_t kFrameCapacity = 2;
inline constexpr std::size_t kSignalCapacity = 256;

// What the peer takes from its surroundings: the runtime, the clock and
// its timers, the blocking pool for name lookups, and a random source for
// the session. All outlive the peer.
struct PeerEnvironment {
    base::rt::Executor executor;
    base::rt::Timers& timers;
    base::rt::BlockingPool& pool;
    base::RandomSource& random;
    transport::timer::TimerBook& timer_book;
};

// The peer's ends of its channels.
struct PeerChannels {
    base::rt::Receiver<EncodedFrame> frames;
    SignalQueueReceiver signals;
    base::rt::Receiver<PeerControl> control;
    base::rt::WatchReceiver<bool> close;
    base::rt::Sender<PeerEvent> events;
};

// A re-offer's answer held for a server-reflexive candidate.
struct HeldAnswer {
    std::string sdp;
    std::string ufrag;
    std::string offer_word;
    base::Instant since;
    base::Instant deadline;
};

struct PeerAddresses {
    IpAddr base_ip;
    std::uint16_t port = 0;
    SocketAddr local_addr;
    std::vector<IpAddr> own_addresses;
    bool public_host = false;
};

// The viewer's candidate mix of the generation before the current one.
struct PreviousMix {
    std::uint32_t viewer_relays = 0;
    std::uint32_t viewer_other = 0;
};

struct PeerStun {
    std::vector<std::string> stun_servers;
    PreviousMix prev_mix;
    std::optional<SocketAddr> local_srflx;
    std::optional<KeptDiscovery> discovery;
    std::optional<HoldClock> hold_clock;
    base::Duration hold_budget{};
    std::optional<HeldAnswer> held_answer;
};

struct PeerLink {
    base::Instant started_at;
    bool connected = false;
    bool viewer_goodbye = false;
    // The PC is closing the peer: what the stack still tells goes no further.
    bool closing = false;
    std::string dtls_role = "unknown";
    std::optional<base::Instant> ice_connected_at;
    std::optional<base::Instant> dtls_connected_at;
    std::optional<base::Instant> dtls_stall_logged_at;
    std::optional<ChannelId> input_channel;
    std::optional<ChannelId> cursor_channel;
};

struct PeerGrace {
    base::Duration grace_visible{};
    base::Duration grace_hidden{};
    bool grace_page_hidden = false;
    std::optional<base::Instant> outage_since;
    std::optional<base::Instant> grace_opened_at;
    std::optional<base::Instant> grace_ends_at;
    std::optional<base::Instant> restart_applied_at;
};

struct PeerTurn {
    base::Instant next_timeout{};
    base::Instant turn_time{};
    base::Duration planned_wait{};
    bool sent_this_turn = false;
    std::uint32_t immediate_turns = 0;
    std::optional<base::Instant> last_path_publish;
    TrafficWindow window;
    ReceiveFailures receive_failures;
};

// A re-anchor waiting for the next video frame.
struct ArmedReanchor {
    std::uint32_t kbps = 0;
    base::Instant armed_at;
};

struct PeerMedia {
    std::optional<Mid> video_mid;
    std::optional<std::uint32_t> rtx_ssrc;
    bool trace_rtx = false;
    std::optional<RtxTrace> rtx_trace;  // present while the trace is on
    std::optional<base::Instant> last_rtx_harvest;
    std::uint64_t last_nacks = 0;
    std::optional<bool> can_probe;
    std::uint32_t desired_kbps = 2500;
    std::uint32_t handed_kbps = 2500;
    std::optional<ArmedReanchor> armed_reanchor;
    std::optional<base::Instant> last_frame_written_at;
    std::vector<pelago::PayloadParams> params_scratch;  // reused frame after frame
    playout::PlayoutController playout;
};

// Reliable texts for the "input" channel, in order, bounded by bytes.
struct ReliableEntry {
    std::string text;
    bool revocable = false;
};
struct ReliableQueue {
    std::deque<ReliableEntry> entries;
    std::uint64_t queued_bytes = 0;
};

// The "cursor" channel's writer: heartbeats and cursor reports, of which
// only the newest of each kind matters to the viewer.
enum class LaneKind : std::uint8_t { Heartbeat = 0, CursorReport = 1 };
struct LaneMessage {
    LaneKind kind = LaneKind::Heartbeat;
    std::string text;
};
struct CursorStall {
    std::optional<std::string> held_heartbeat;
    std::optional<std::string> held_cursor_report;
    base::Instant started_at;
    std::optional<base::Instant> last_kick_at;
    std::uint64_t unacked_at_start = 0;
    std::optional<std::string> kick_reason;
    std::uint32_t superseded_heartbeats = 0;
    std::uint32_t superseded_cursor_reports = 0;
    std::uint32_t kicks = 0;
};
struct CursorLane {
    std::optional<CursorStall> stall;
    std::uint64_t seen_unacked = 0;
    base::Instant progress_at{};
    std::optional<base::Instant> silence_since;
    std::uint32_t stalls = 0;
    bool viewer_path_lost = false;
    bool viewer_page_hidden = false;
};

// The output drive's records of where the stack sends.
struct PeerPaths {
    std::optional<std::pair<SocketAddr, SocketAddr>> media_path;
    std::optional<SocketAddr> send_pair;
    std::optional<base::Instant> send_pair_moved_at;
    std::vector<SocketAddr> withdrawn_remotes;
    std::map<SocketAddr, bool> relay_destinations;
    std::optional<base::Instant> pair_watch_next;
    std::optional<std::uint8_t> pair_watch_hold;  // a `SendPairHold`
    std::optional<SocketAddr> nominated_remote;
    std::optional<std::pair<SocketAddr, SocketAddr>> nominated_pair;  // local, remote
    PathTraffic traffic;
};

// One mDNS query: from a local IPv4 address (host order), the address the
// name has. Tests put a responder of their own in place of the network.
using MdnsQuery = std::function<std::expected<std::uint32_t, transport::mdns::MdnsError>(std::uint32_t, const std::string&)>;

struct PeerState {
    PeerState(PeerEnvironment e, std::unique_ptr<PeerRtc> r, socket::PeerSocket s)
        : env(std::move(e)), rtc(std::move(r)), socket(std::move(s)) {}

    PeerEnvironment env;
    std::unique_ptr<PeerRtc> rtc;
    socket::PeerSocket socket;
    std::unique_ptr<HostHooks> hooks;
    transport::timer::TimerHold timer_hold;
    bool send_pair_watch = true;

    PeerAddresses addresses;
    PeerStun stun;
    ViewerCandidates candidates;
    std::shared_ptr<MdnsBook> mdns_book;
    MdnsQuery mdns_query;  // empty: the network's
    std::optional<SignalQueueHandle> signal_sender;
    PeerLink link;
    PeerGrace grace;
    PeerTurn turn;
    PeerMedia media;
    PeerPaths paths;
    FrameHold frame_hold;
    ReliableQueue reliable;
    CursorLane cursor;
    // Set once the PC's close is cut short: what the stack sends from then
    // on, said again to the viewer for a while after the peer ends.
    std::optional<Farewell> farewell;

    std::shared_ptr<PeerGauges> gauges;
    std::shared_ptr<PeerPathSlot> peer_path;
    std::shared_ptr<SignalCounters> signal_counters;

    [[nodiscard]] base::Instant now() const { return env.timers.now(); }
    [[nodiscard]] std::int64_t wall_unix_ms() const { return env.timers.clock().wall_unix_ms(); }
};

}  // namespace halvern::transport::webrtc
