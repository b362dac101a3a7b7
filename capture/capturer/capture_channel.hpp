#pragma once
// The channel of captured frames from the capture side to one session's
// encode thread. Many senders, one receiver; it holds at most two frames: a
// send never blocks, and when both places are taken the oldest frame goes
// and is counted as evicted (the encode loop counts those as dropped stale).
// A send fails only when the receiver is gone.
//
// Pixel buffers go round: the receiver hands back the buffers of frames it
// is done with and an evicted frame's buffer stays behind, so a capture
// reads the next picture into memory it already touched instead of paying
// a fresh frame's page faults (8 MB a frame at 1080 lines) on every frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "capture/capturer/captured_frame.hpp"

namespace halvern::capture {

inline constexpr std::size_t kCaptureChannelCapacity = 2;
// Spent buffers kept for the senders: one a frame that can be on its way
// (two waiting, one being encoded) and the one being filled.
inline constexpr std::size_t kCaptureSpareBuffers = kCaptureChannelCapacity + 2;

namespace detail {
struct CaptureChannelState;
}

enum class SendOutcome {
    sent,
    sent_evicting_oldest,  // taken; the oldest waiting frame made room
    consumer_gone,         // the receiver is gone; the frame is dropped
};

class CaptureSender {
public:
    CaptureSender(const CaptureSender& other);
    CaptureSender(CaptureSender&& other) noexcept;
    CaptureSender& operator=(CaptureSender other) noexcept;
    ~CaptureSender();

    SendOutcome send(CapturedFrame frame) const;
    // Whether the receiving end has gone (the next send would fail).
    [[nodiscard]] bool consumer_gone() const;
    // A buffer handed back by the receiver (its contents are stale), or an
    // empty one when none is spare.
    [[nodiscard]] std::vector<std::uint8_t> spare_buffer() const;

private:
    friend std::pair<CaptureSender, class CaptureReceiver> capture_channel();
    explicit CaptureSender(std::shared_ptr<detail::CaptureChannelState> state);
    std::shared_ptr<detail::CaptureChannelState> state_;
};

enum class RecvFailure { timed_out, empty, closed };

class CaptureReceiver {
public:
    CaptureReceiver(CaptureReceiver&&) noexcept = default;
    CaptureReceiver& operator=(CaptureReceiver&&) noexcept;
    CaptureReceiver(const CaptureReceiver&) = delete;
    CaptureReceiver& operator=(const CaptureReceiver&) = delete;
    ~CaptureReceiver();

    // The oldest waiting frame, waiting until `deadline` on the steady clock.
    // Closed once every sender has gone and nothing is left.
    [[nodiscard]] std::optional<CapturedFrame> recv_until(base::Instant deadline, RecvFailure* why = nullptr);
    // The oldest waiting frame, without waiting.
    [[nodiscard]] std::optional<CapturedFrame> try_recv(RecvFailure* why = nullptr);
    // Frames evicted by senders since the last call (resets the count).
    [[nodiscard]] std::uint64_t take_evicted();
    // Hands a frame's buffer back for the senders' next pictures; beyond
    // the spares kept it is freed.
    void recycle(std::vector<std::uint8_t> buffer);
    [[nodiscard]] std::size_t len() const;

private:
    friend std::pair<CaptureSender, CaptureReceiver> capture_channel();
    explicit CaptureReceiver(std::shared_ptr<detail::CaptureChannelState> state);
    void release();
    std::shared_ptr<detail::CaptureChannelState> state_;
};

// A new channel: its one sender (clone it for every capture start) and its
// receiver.
[[nodiscard]] std::pair<CaptureSender, CaptureReceiver> capture_channel();

}  // namespace halvern::capture
