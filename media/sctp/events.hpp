#pragma once
// What an association reports to its owner through `poll_event()`: one event a
// call, first in first out.

#include <cstdint>
#include <string>
#include <variant>

namespace pelago::sctp {

using StreamId = std::uint16_t;

enum class LostReason : std::uint8_t {
    InitFailed,              // INIT or COOKIE ECHO went unanswered past the retransmission limit
    TooManyRetransmissions,  // the association's error counter passed its limit
    AbortedByPeer,           // the peer sent ABORT
    ProtocolViolation,       // the peer broke the protocol and this side aborted
    ShutdownComplete,        // a graceful shutdown finished (either side began it)
    LocalAbort,              // the owner aborted
};

[[nodiscard]] const char* to_string(LostReason reason);

namespace event {
// The handshake finished (or SNAP started the association established).
struct Connected {};
// The association ended; nothing more is sent or delivered.
struct AssociationLost {
    LostReason reason;
    std::string detail;  // the peer's error causes, or what was broken
};
// A whole message waits on the stream (reported when a stream that had none
// waiting gets one; read until `read` gives nothing).
struct StreamReadable {
    StreamId id;
};
// The stream can take messages (it was opened from this side).
struct StreamWritable {
    StreamId id;
};
// The peer reset its outgoing side of the stream: every message it sent
// before has been made readable, and nothing more comes from the old stream.
struct StreamFinished {
    StreamId id;
};
// The peer asked this side to reset its outgoing side of the stream; the
// reset has been started.
struct StreamStopped {
    StreamId id;
};
// This side's reset of its outgoing stream completed; the stream is fresh
// (sequence number 0) and writable again.
struct StreamResetComplete {
    StreamId id;
};
// The peer refused this side's reset of the stream.
struct StreamResetFailed {
    StreamId id;
};
// The stream's buffered amount fell from above its low threshold to it or
// below.
struct BufferedAmountLow {
    StreamId id;
};
}  // namespace event

using Event = std::variant<event::Connected, event::AssociationLost, event::StreamReadable, event::StreamWritable,
                           event::StreamFinished, event::StreamStopped, event::StreamResetComplete,
                           event::StreamResetFailed, event::BufferedAmountLow>;

// "StreamReadable { id: 3 }" and the like.
[[nodiscard]] std::string to_string(const Event& event);

}  // namespace pelago::sctp
