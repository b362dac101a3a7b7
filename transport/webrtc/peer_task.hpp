#pragma once
// One viewer's peer from the admitted offer to its end: the set-up that
// answers the offer and spawns the peer task, the task's loop over its six
// sources, the drive of the stack's output, the stack's events, the video
// frame path, and the task's end.
//
// Everything below but `start_webrtc_peer` runs on the peer task, which
// alone owns `PeerState` (and with it the `Rtc`, the socket and the timer
// hold).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/task.hpp"
#include "transport/webrtc/peer_state.hpp"

namespace halvern::transport::webrtc {

// Answers `offer` and spawns the peer task on `env.executor`. Suspends only
// in the answer's wait for a server-reflexive candidate.
[[nodiscard]] base::rt::Awaitable<base::Result<PeerHandles>> start_webrtc_peer(PeerEnvironment env, std::string_view offer,
                                                                              socket::PeerSocket socket,
                                                                              std::uint16_t port,
                                                                              std::vector<std::string> stun_servers,
                                                                              PeerOptions options);
// The same on the calling task's executor, the system timers, the given
// blocking pool, the system random source and the process timer book.
[[nodiscard]] base::rt::Awaitable<base::Result<PeerHandles>> start_webrtc_peer(std::string_view offer,
                                                                              socket::PeerSocket socket,
                                                                              std::uint16_t port,
                                                                              std::vector<std::string> stun_servers,
                                                                              PeerOptions options,
                                                                              base::rt::BlockingPool& pool);

// The peer task: the loop, then the end in its fixed order, `PeerEnded`
// last; the state is dropped after it.
[[nodiscard]] base::rt::Awaitable<void> run_peer(std::unique_ptr<PeerState> state, PeerChannels channels);

using LoopEnd = std::expected<PeerEnd, RtcError>;
[[nodiscard]] base::rt::Awaitable<LoopEnd> peer_loop(PeerState& peer, PeerChannels& channels);

// The loop's end on the orchestrator's word, told to the viewer by the
// transport itself: the SCTP association shut down (aborted when the viewer
// does not answer within a moment), then the DTLS close alert. A close cut
// short leaves `farewell` set: after the end, the viewer's datagrams are
// answered with those last records for a while (`Farewell`).
[[nodiscard]] base::rt::Awaitable<void> close_by_orchestrator(PeerState& peer, PeerChannels& channels,
                                                              std::string_view why);
// Sends a held re-offer's answer.
[[nodiscard]] base::rt::Awaitable<void> release_held_answer(PeerState& peer, PeerChannels& channels,
                                                            std::string_view why);

// Everything the stack has ready: datagrams written, events handled; the
// stack's next timeout instant.
[[nodiscard]] base::rt::Awaitable<std::expected<base::Instant, RtcError>> drive_rtc_output(PeerState& peer,
                                                                                           PeerChannels& channels);
[[nodiscard]] base::rt::Awaitable<void> handle_rtc_event(PeerState& peer, PeerChannels& channels,
                                                         pelago::Event event);

// The frame's buffer goes to the stack with it (no copy is made of it).
// True when the stack took the frame.
bool write_video_frame(PeerState& peer, PeerChannels& channels, EncodedFrame&& frame);

// Whole milliseconds to an optional deadline, 0 once passed.
[[nodiscard]] std::optional<std::uint64_t> ms_left(std::optional<base::Instant> deadline, base::Instant now);
// The dtls role word of an answer: its first "a=setup:" line.
[[nodiscard]] std::string_view answer_dtls_role(std::string_view answer);

}  // namespace halvern::transport::webrtc
