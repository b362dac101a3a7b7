#pragma once
// The media writer: a frame (or an RFC 4733 telephone event) checked
// against the negotiated state and queued on its media; the session timer
// step packetizes it and the pacer sends it.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "media/rtc/error.hpp"
#include "media/rtc/media_session.hpp"

namespace pelago {

// One complete telephone event.
struct NamedEvent {
    std::uint8_t event = 0;
    std::uint8_t volume = 0;  // 0 to 63
    Duration duration{};
    bool end = true;
};

// Borrows the session from `Rtc::media_writer` to `write_media`.
class Writer {
public:
    Writer(Session& session, Mid mid) : session_(&session), mid_(mid) {}

    Writer& rid(Rid r) { rid_ = r; return *this; }
    Writer& extensions(ExtensionValues v) { ext_ = std::move(v); return *this; }
    Writer& telephone_event(NamedEvent e) { event_ = e; return *this; }
    Writer& marker(bool m) { marker_ = m; return *this; }

private:
    friend std::expected<void, RtcError> write_media_frame(Writer& writer, Pt pt, Instant wallclock,
                                                           MediaTime rtp_time, std::span<const std::uint8_t> data,
                                                           std::vector<std::uint8_t>* owned);
    Session* session_;
    Mid mid_;
    std::optional<Rid> rid_;
    ExtensionValues ext_;
    std::optional<NamedEvent> event_;
    std::optional<bool> marker_;
};

// Queues one frame, and the writer's telephone event when it has one. The
// frame's bytes are copied: the caller keeps its buffer.
[[nodiscard]] std::expected<void, RtcError> write_media(Writer writer, Pt pt, Instant wallclock, MediaTime rtp_time,
                                                        std::span<const std::uint8_t> data);

// Both forms of `write_media` below: the checks and the queueing. The frame
// takes `*owned` when given (which then holds `data`), else a copy of `data`.
[[nodiscard]] std::expected<void, RtcError> write_media_frame(Writer& writer, Pt pt, Instant wallclock,
                                                              MediaTime rtp_time, std::span<const std::uint8_t> data,
                                                              std::vector<std::uint8_t>* owned);

// `write_media` for a frame whose buffer is handed over: the queue keeps
// that buffer and the timer step packetizes from it, with no copy of the frame.
// Only a vector moved in picks this form; `{}`, arrays and vectors the
// caller still holds go to the span form.
template <class Bytes>
    requires std::same_as<Bytes, std::vector<std::uint8_t>>
[[nodiscard]] std::expected<void, RtcError> write_media(Writer writer, Pt pt, Instant wallclock, MediaTime rtp_time,
                                                        Bytes&& data) {
    return write_media_frame(writer, pt, wallclock, rtp_time, data, &data);
}

// Inserts by sort instant (earliest, else wall clock), after equal ones;
// refuses a 513th frame and leaves the queue as it was.
[[nodiscard]] std::expected<void, RtcError> queue_frame(Media& media, QueuedFrame frame);

}  // namespace pelago
