#pragma once
// SCTP for WebRTC data channels, sans-IO: RFC 9260 associations over DTLS
// (RFC 8261), stream reset (RFC 6525), partial reliability (RFC 3758),
// per-stream buffered amounts and SNAP.
//
// How a data-channel transport drives it:
//
// - Make one `Endpoint` per session with the session's random source, and
//   name the one peer with a fixed `RemoteAddress` (DTLS carries no
//   addresses). The DTLS client calls `Endpoint::connect` with the transport
//   settings, `max_message_size` set to the peer's a=max-message-size; the
//   DTLS server waits: its association appears as `NewAssociation` from
//   `handle_datagram` when the peer's COOKIE ECHO arrives (the INIT before it
//   is answered without state). A second association offered for the same
//   peer is not made.
// - Every piece of DTLS application data goes to `handle_datagram` with the
//   current instant; `ForAssociation` packets go to
//   `Association::handle_packet(now, packet)`. The endpoint's own replies
//   come from `Endpoint::poll_transmit`; the association's ready datagrams
//   from `Association::poll_transmit(now, buffer)`, one at a time, each one
//   SCTP packet for one DTLS record (`TransportConfig::mtu`). The owner may
//   hand over every datagram waiting before it polls.
// - Writes and the shutdown take the caller's instant (a message's lifetime
//   counts from it); `retransmit_now(now)` resends the earliest outstanding
//   DATA at once when the path beneath is restored.
// - Timers: `Association::poll_timeout()` is the earliest of the
//   association's timers (T1 init and cookie, T3-rtx, T2 shutdown and the T5
//   guard, heartbeat, delayed SACK, stream reset); `handle_timeout(now)` runs
//   those due at or before `now`.
// - Events (`Association::poll_event`): `Connected`; `AssociationLost` with a
//   `LostReason` and text; `StreamReadable` and `StreamWritable`; the peer
//   ending a stream, reported as `StreamFinished` (the peer reset its
//   outgoing side) and `StreamStopped` (the peer asked this side to reset
//   its own); `StreamResetComplete` (or `StreamResetFailed`) for this side's
//   resets; `BufferedAmountLow` when a stream's buffered amount falls to its
//   low threshold (0 unless set). After an event, `poll_endpoint_event`
//   hands the endpoint what it must know (`Drained` once the association
//   ended).
// - Streams: `write` takes a whole message with its payload protocol
//   identifier (51 text, 53 binary, 56 and 57 for empty messages: SCTP has
//   no empty user data, so an empty message is sent as one byte under those
//   identifiers) or refuses it whole; `read` gives whole messages;
//   `set_reliability` applies the DCEP channel types (reliable, by
//   retransmissions, by lifetime; ordered or unordered); `buffered_amount`,
//   `total_buffered_amount`, `set_buffered_amount_low_threshold` and
//   `ack_progress` serve flow control; `reset_stream` closes a channel's
//   outgoing stream and is refused while the association is not
//   established.
// - `shutdown` is graceful and refused during the handshake; `abort` ends at
//   once.
// - SNAP: `build_snap_init` makes this side's INIT chunk (random nonzero
//   tag) for a=sctp-init, `check_snap_init` checks the peer's; with both in
//   `TransportConfig::snap_local_init` and `snap_remote_init`,
//   `Endpoint::connect` gives an association that is established at once.
//
// Log target: "pelago::sctp".

#include "media/sctp/association.hpp"
#include "media/sctp/endpoint.hpp"
#include "media/sctp/snap.hpp"
