#pragma once
// Refusals of the association's API. None of them changes the association:
// the caller keeps its message or its request and decides what follows.

#include <cstdint>
#include <string>

namespace pelago::sctp {

enum class SctpError : std::uint8_t {
    StreamNotFound,         // no stream with this id exists (yet) on the association
    InvalidStream,          // the id is not below the negotiated stream count
    NotEstablished,         // data or a reset before the association is up, or once it is shutting down
    StillSettingUp,         // a graceful shutdown asked for while the handshake runs
    Closed,                 // the association has ended
    MessageTooLarge,        // longer than the peer's maximum message size
    SendBufferFull,         // the message does not fit in the send buffer (nothing taken)
    StreamResetPending,     // the stream is being reset; writes wait for the reset to complete
    ResetUnsupported,       // the peer did not announce stream reset (RE-CONFIG) in its INIT
    EmptyMessage,           // an empty message: SCTP has no empty user data (use the empty PPIDs)
    InvalidSnapInit,        // a SNAP INIT chunk that does not read or has invalid values
    SnapNeedsBothInits,     // SNAP with only one of the two INIT chunks
    RandomUnavailable,      // the random source failed (tags, cookie secret)
};

[[nodiscard]] const char* to_string(SctpError error);

}  // namespace pelago::sctp
