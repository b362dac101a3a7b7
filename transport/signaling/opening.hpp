#pragma once
// Opening one signalling connection: the name lookup, TCP, then TLS and the
// WebSocket upgrade, all under one deadline counted from the start. One try,
// never a retry; a failure comes back as the record of which stage failed,
// how, after how long and with whom.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/timers.hpp"
#include "transport/signaling/failures.hpp"
#include "transport/signaling/limits.hpp"
#include "transport/signaling/resolver.hpp"
#include "transport/signaling/upgrade_request.hpp"
#include "transport/signaling/ws/connect.hpp"
#include "transport/signaling/ws/web_socket.hpp"

namespace halvern::transport::signaling {

struct OpenedSocket {
    ws::WebSocket socket;
    std::uint16_t status = 101;  // of the upgrade's answer
    std::optional<SocketAddress> peer;
};

// What the opening runs on: the clock of its deadline, the pool its name
// lookup blocks on, the resolver, and the roots TLS trusts. The resolver
// must outlive the pool's jobs (the system's is static): a lookup that an
// opening gave up on still runs on the pool after the opening has gone.
struct OpeningEnv {
    base::rt::Timers& timers;
    base::rt::BlockingPool& blocking;
    const Resolver& resolver = system_resolver();
    ws::TlsTrust trust = {};
};

// Opens the connection for `request` within `limits.open`. `url` is the text
// the request was made from (for the logs and the record). Dropping the
// opening at a wait closes whatever socket it had; a lookup already running
// finishes on its own and its answer is discarded.
//
// The addresses of a name are tried in the resolver's order, each within its
// share of what is left of the deadline (an address that drops packets does
// not starve the next one); the last one has all that is left.
[[nodiscard]] base::rt::Awaitable<std::expected<OpenedSocket, ConnectFailed>> open_signaling_connection(
    const UpgradeRequest& request, const SignalingLimits& limits, std::string_view url, const OpeningEnv& env);

// The failure kind of a WebSocket client error of the TLS and upgrade step.
[[nodiscard]] ConnectFailure classify_upgrade_error(const ws::WsError& error);

}  // namespace halvern::transport::signaling
