#pragma once
// A session's clipboard task: the viewer's clipboard switch ("cb_sync"), the
// viewer's texts to the PC ("cb_set", answered by "cb_ack"), the PC's new
// texts to the viewer ("cb_pc"), and what the viewer is told of the PC side
// ("cb_state"). One task per session owns its `ClipboardSession`; it reaches
// the PC's clipboard only through the process's clipboard service and the
// viewer only through the session's peer control queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/timers.hpp"
#include "base/time.hpp"
#include "clipboard/service.hpp"
#include "protocol/agent_message.hpp"
#include "protocol/input_message.hpp"

namespace halvern::core::clipboard {

// The item of the task's inbound channel.
struct ClipboardInput {
    struct Sync {
        bool on = false;
    };
    std::variant<Sync, protocol::ClipboardChunk> what;
};

inline constexpr std::size_t kInboundCapacity = 256;

// The PC side as the viewer is told it ("ready", "to_pc_only", "unavailable"),
// and why a viewer's text was not written ("off", "too_large", "malformed",
// "failed"): the wire values of "cb_state" and "cb_ack".
using ClipboardPcState = protocol::PcClipboard;
using ClipboardRefusal = protocol::ClipboardAckWhy;

// The session's peer control queue as this task uses it: each call waits for
// room and answers false when the peer task has ended.
class ClipboardPeer {
public:
    virtual ~ClipboardPeer() = default;
    // The texts, in order, on the "input" channel; revocable ones may be
    // taken back until the peer hands them to the media stack.
    [[nodiscard]] virtual base::rt::Awaitable<bool> send_reliable(std::vector<std::string> texts,
                                                                  bool revocable) = 0;
    // Drops every revocable text the peer still holds unsent.
    [[nodiscard]] virtual base::rt::Awaitable<bool> revoke_reliable() = 0;
};

struct ClipboardCounters {
    std::uint64_t set = 0;
    std::uint64_t set_bytes = 0;
    std::uint64_t set_to_pc_only = 0;
    std::uint64_t set_refused = 0;
    std::uint64_t sent = 0;
    std::uint64_t sent_bytes = 0;
    std::uint64_t skipped = 0;
    std::uint64_t revoked = 0;
    std::uint64_t flips = 0;
};

// The sequence numbers of the session's own writes, newest last.
class OwnWrites {
public:
    static constexpr std::size_t kCapacity = 8;
    void push(std::uint32_t seq);
    [[nodiscard]] bool holds(std::uint32_t seq) const;

private:
    std::uint32_t seqs_[kCapacity] = {};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

// The session's clipboard state; nothing but its task touches it.
struct ClipboardSession {
    std::string session;
    std::shared_ptr<halvern::clipboard::ClipboardService> service;  // none: the process made no clipboard service
    // Reads the session's capture mode under its lock: true for the primary
    // monitor with game-only off.
    std::function<bool()> reads_primary_monitor;
    std::shared_ptr<ClipboardPeer> peer;
    base::rt::BlockingPool* pool = nullptr;
    base::rt::Timers* timers = nullptr;

    std::optional<halvern::clipboard::ChangeReceiver> subscription;
    bool wanted = false;
    bool heard = false;
    bool game_only = false;
    bool unavailable = false;
    bool listener_up = false;
    struct Told {
        bool on = false;
        ClipboardPcState pc = ClipboardPcState::Unavailable;
        friend bool operator==(const Told&, const Told&) = default;
    };
    std::optional<Told> told;
    OwnWrites own_writes;
    std::optional<std::uint32_t> last_seen_seq;
    std::optional<std::uint64_t> last_crossed;
    struct Assembly {
        std::uint32_t id = 0;
        std::uint32_t n = 0;
        std::uint32_t next = 0;
        std::string bytes;
    };
    std::optional<Assembly> assembly;
    std::optional<std::uint32_t> refused_id;
    struct Handed {
        std::uint32_t id = 0;
        std::uint64_t chunks = 0;
        std::uint64_t bytes = 0;
        base::Instant when;
    };
    std::optional<Handed> handed;
    std::uint32_t next_text_id = 0;
    ClipboardCounters counters;
};

// A session's record as the session start makes it: game-only mode unless
// the capture is the primary monitor, unavailable without a service.
[[nodiscard]] ClipboardSession new_clipboard_session(std::string session,
                                                     std::shared_ptr<halvern::clipboard::ClipboardService> service,
                                                     std::function<bool()> reads_primary_monitor,
                                                     std::shared_ptr<ClipboardPeer> peer, base::rt::BlockingPool& pool,
                                                     base::rt::Timers& timers);

// The task body: lives until its inbound channel closes or a once-a-second
// tick finds `session_over` set.
[[nodiscard]] base::rt::Awaitable<void> run_clipboard_sync(ClipboardSession state,
                                                           base::rt::Receiver<ClipboardInput> inbound,
                                                           std::shared_ptr<const std::atomic<bool>> session_over,
                                                           std::uint64_t seed);

// Puts a viewer's clipboard message on the task's channel without waiting;
// dropped with a debug line when the task is behind or has ended.
void forward_clipboard_message(base::rt::Sender<ClipboardInput>& to_task, const std::string& session,
                               ClipboardInput item);

}  // namespace halvern::core::clipboard
