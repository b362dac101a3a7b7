#pragma once
// The I/O around a STUN discovery: the servers' name lookups (tasks of the
// async runtime whose resolver calls run on the blocking pool, their
// results collected on one channel), Binding requests sent through the
// peer's socket, and the set-up's wait for a mapping.

#include <optional>
#include <string>
#include <utility>

#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"
#include "transport/socket/peer_socket.hpp"
#include "transport/stun/discovery.hpp"

namespace halvern::transport::stun {

// One lookup's answer for the server at `index`.
struct LookupMessage {
    std::size_t index = 0;
    LookupResult result;
};

// Closes once every lookup task has answered.
using LookupReceiver = base::rt::Receiver<LookupMessage>;

// One lookup task per server, in index order, on `executor`.
[[nodiscard]] LookupReceiver start_stun_lookups(const StunDiscovery& d, const base::rt::Executor& executor,
                                                base::rt::BlockingPool& pool);

// The task body: a literal socket address is taken as it is; any other
// name ("host:port") goes to the system's resolver on `pool`. The result is
// the first IPv4 address, "no IPv4 address" when there is none, or the
// resolver's error text.
[[nodiscard]] base::rt::Awaitable<void> lookup_stun_server(std::string name, std::size_t index,
                                                           base::rt::Sender<LookupMessage> results,
                                                           base::rt::BlockingPool& pool);

// Sends the request's 20 bytes. A host's socket carries no binding
// transaction: refused with a permission-denied error, nothing sent.
[[nodiscard]] base::rt::Awaitable<base::Result<void>> send_binding_request(socket::PeerSocket& socket,
                                                                           const BindingRequest& request);

// Takes the lookup results already waiting and sends every request due at
// the timers' current instant; a failed send is recorded.
[[nodiscard]] base::rt::Awaitable<void> drive_discovery(StunDiscovery& d, LookupReceiver& lookups,
                                                        socket::PeerSocket& socket, base::Instant now);

struct MappingFound {
    SocketAddr mapped;   // IPv4
    std::string server;  // the answering server's name
};

// Drives the discovery until a mapping comes, the deadline, the request
// window's end, every server done, or a receive failure other than a reset.
// Datagrams that are not replies are dropped. Never sleeps under 1 ms.
[[nodiscard]] base::rt::Awaitable<std::optional<MappingFound>> wait_for_mapping(StunDiscovery& d,
                                                                                LookupReceiver& lookups,
                                                                                socket::PeerSocket& socket,
                                                                                base::Instant deadline,
                                                                                base::rt::Timers& timers);

}  // namespace halvern::transport::stun
