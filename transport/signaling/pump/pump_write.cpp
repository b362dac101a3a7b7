// The pump's bounded write: every write of a live connection ends by the
// earlier of the send limit and the silence deadline, so a path that stopped
// carrying data is noticed within seconds instead of hanging.
#include "base/log/log.hpp"
#include "transport/signaling/pump/pump_core.hpp"
#include "transport/signaling/detail/within.hpp"
#include "transport/signaling/send_message.hpp"


namespace halvern::transport::signaling::detail {

namespace rt = base::rt;

namespace {

// The answer to the backend's JSON ping: one fixed text.
constexpr std::string_view kPongText = R"({"type":"pong"})";

rt::Awaitable<base::Result<void>> checked(rt::Awaitable<ws::SendResult> send, std::string_view operation) {
    auto sent = co_await std::move(send);
    if (!sent) co_return base::fail(socket_error(operation, sent.error()));
    co_return base::Result<void>{};
}

}  // namespace

// Writes `message`, or the JSON pong (neither given), or a pong frame with
// `pong_payload`.
rt::Awaitable<WriteOutcome> Pump::write_within(const AgentToServer* message, const std::string* pong_payload) {
    const base::Instant start = timers_.now();
    const base::Instant send_deadline = rt::saturating_add(start, in_.limits.send);
    // The silence deadline counts as the earlier only when it is strictly so.
    const bool silence_first = silence_deadline_ < send_deadline;
    const base::Instant deadline = silence_first ? silence_deadline_ : send_deadline;
    auto written = co_await within(
        timers_.at(deadline),
        [&]() -> rt::Awaitable<base::Result<void>> {
            if (message) return send_agent_message(in_.socket, *message);
            if (pong_payload) return checked(in_.socket.send(ws::Opcode::Pong, *pong_payload), "ws pong");
            return checked(in_.socket.send(ws::Opcode::Text, kPongText), "ws send");
        },
        [this] { in_.socket.close(); });
    if (written) {
        if (*written) co_return WriteOutcome::written();
        co_return WriteOutcome::failed(std::move(written->error()));
    }
    const base::Duration waited = timers_.now() - start;
    co_return silence_first ? WriteOutcome::silent(waited) : WriteOutcome::timed_out(waited);
}

}  // namespace halvern::transport::signaling::detail
