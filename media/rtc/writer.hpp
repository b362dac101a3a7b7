#pragma once
// The media writer: a frame (or an RFC 4733 telephone event) checked
// against the negotiated state and queued on its media; the session timer
// step packetizes it and the pacer sends it.

#include <chrono>
#include <expected>
#include <optional>
#include <span>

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
    friend std::expected<void, RtcError> write_media(Writer writer, Pt pt, Instant wallclock, MediaTime rtp_time,
                                                     std::span<const std::uint8_t> data);
    Session* session_;
    Mid mid_;
    std::optional<Rid> rid_;
    ExtensionValues ext_;
    std::optional<NamedEvent> event_;
    std::optional<bool> marker_;
};

// Queues one frame, and the writer's telephone event when it has one.
[[nodiscard]] std::expected<void, RtcError> write_media(Writer writer, Pt pt, Instant wallclock, MediaTime rtp_time,
                                                        std::span<const std::uint8_t> data);

// Inserts by sort instant (earliest, else wall clock), after equal ones;
// refuses a 513th frame and leaves the queue as it was.
[[nodiscard]] std::expected<void, RtcError> queue_frame(Media& media, QueuedFrame frame);

}  // namespace pelago
