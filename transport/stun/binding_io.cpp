/*
 * Connects the discovery state to the network. Lookup tasks resolve server names and post their
 * answers to a channel; drive_discovery feeds those answers into the state and sends whatever
 * requests have fallen due; wait_for_mapping repeats that, sleeping between passes until a lookup,
 * a datagram or the next due time wakes it. The StunDiscovery is changed only by the coroutine
 * that drives it, since the lookup tasks touch nothing but their channel.
 */
#include "transport/stun/binding_io.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <functional>
#include <system_error>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "transport/stun/log_target.hpp"

namespace halvern::transport::stun {
namespace {

constexpr std::string_view kSocketTarget = "halvern_transport::socket";
constexpr std::size_t kWaitBuffer = 1500;

// The system's resolver for "host:port": the first IPv4 address, or a text.
LookupResult resolve_ipv4(const std::string& name) {
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:3478" gives "[::1]" and "3478",
    // and the brackets then come off because getaddrinfo wants the bare address.
    auto colon = name.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::string("invalid socket address");
    std::string host = name.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string port = name.substr(colon + 1);
    addrinfo hints{};
    // Asking for both families lets a name that has only IPv6 addresses end as "no IPv4 address"
    // and not as a resolver error.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        // For EAI_SYSTEM the real cause is in errno, which has to be read before another call can
        // change it.
        return std::string(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    }
    LookupResult out = std::string("no IPv4 address");
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        sockaddr_in v4{};
        std::memcpy(&v4, a->ai_addr, sizeof v4);
        out = SocketAddr{pelago::ice::IpAddr::v4(ntohl(v4.sin_addr.s_addr)), ntohs(v4.sin_port)};
        break;
    }
    ::freeaddrinfo(found);
    return out;
}

// An ICMP port-unreachable answer to an earlier send can surface as one of these errors on a later
// receive.
bool is_reset(const base::Error& e) {
    return e.code() == std::errc::connection_refused || e.code() == std::errc::connection_reset;
}

}  // namespace

// The task runs detached, so name and the sender are taken by value; pool is a reference and must
// outlive the task. Whichever branch is taken, one message is sent.
base::rt::Awaitable<void> lookup_stun_server(std::string name, std::size_t index,
                                             base::rt::Sender<LookupMessage> results, base::rt::BlockingPool& pool) {
    LookupResult result;
    if (auto literal = SocketAddr::parse(name)) {
        if (literal->ip.is_v4()) {
            result = *literal;
        } else {
            result = std::string("no IPv4 address");
        }
    } else {
        // Named before the co_await: g++ 12 destroys temporaries of a
        // co_await expression twice.
        std::function<LookupResult()> job = [name] { return resolve_ipv4(name); };
        std::string job_name = "stun-lookup";
        auto resolving = base::rt::spawn_blocking(pool, std::move(job_name), std::move(job));
        auto resolved = co_await std::move(resolving);
        // This tests whether the blocking job itself ran. A failed name lookup arrives inside
        // *resolved as the text alternative.
        if (resolved) {
            result = std::move(*resolved);
        } else {
            result = resolved.error().display();
        }
    }
    if (!results.try_send(LookupMessage{index, std::move(result)})) {
        HLOG_TRACE(kTarget, "STUN server lookup finished after its transaction ended", {"name", name});
    }
}

LookupReceiver start_stun_lookups(const StunDiscovery& d, const base::rt::Executor& executor,
                                  base::rt::BlockingPool& pool) {
    auto [tx, rx] = base::rt::unbounded_channel<LookupMessage>();
    for (std::size_t i = 0; i < d.servers.size(); ++i) {
        // Detached: a late answer is dropped by the task itself.
        (void)base::rt::spawn(executor, "stun-lookup", lookup_stun_server(d.servers[i].name, i, tx, pool));
    }
    // rx is a structured binding, which a plain return would not move implicitly. The local tx
    // goes away here too, leaving the tasks' copies as the senders that keep the channel open.
    return std::move(rx);
}

base::rt::Awaitable<base::Result<void>> send_binding_request(socket::PeerSocket& socket,
                                                             const BindingRequest& request) {
    if (socket.is_host()) {
        HLOG_DEBUG(kSocketTarget, "a host's socket carries no binding transaction; refused",
                   {"to", request.to.to_string()});
        co_return base::fail(base::Error(std::make_error_code(std::errc::permission_denied)));
    }
    auto sent = co_await socket.send_to(request.bytes, request.to);
    if (!sent) co_return base::fail(std::move(sent.error()));
    co_return base::Result<void>{};
}

base::rt::Awaitable<void> drive_discovery(StunDiscovery& d, LookupReceiver& lookups, socket::PeerSocket& socket,
                                          base::Instant now) {
    while (auto m = lookups.try_recv()) apply_lookup_result(d, m->index, m->result);
    // The loop ends because now stays fixed while each request handed out uses up an attempt. A
    // failed send is not handed out again; its attempt is spent.
    while (auto request = next_binding_request(d, now)) {
        auto sent = co_await send_binding_request(socket, *request);
        if (!sent) record_send_failure(d, request->server, sent.error().display());
    }
}

base::rt::Awaitable<std::optional<MappingFound>> wait_for_mapping(StunDiscovery& d, LookupReceiver& lookups,
                                                                  socket::PeerSocket& socket, base::Instant deadline,
                                                                  base::rt::Timers& timers) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::array<std::uint8_t, kWaitBuffer> buffer{};
    bool lookups_open = true;
    for (;;) {
        base::Instant now = timers.now();
        co_await drive_discovery(d, lookups, socket, now);
        if (now >= deadline || now >= window_end(d) || !is_running(d, now)) co_return std::nullopt;
        // The earlier of the deadline and the next due time, but at least 1 ms ahead: with a
        // request due in 200 ms and the deadline in 50 ms it sleeps 50 ms, and with a due time
        // already past it sleeps 1 ms and does not spin.
        base::Instant wake = std::max(now + std::chrono::milliseconds(1), std::min(deadline, next_stun_wake(d)));
        auto next_lookup = [&]() -> base::rt::Awaitable<std::optional<LookupMessage>> {
            // A closed channel would answer at once on every pass and win each race, so after
            // closing this branch sleeps for good.
            if (!lookups_open) {
                co_await base::rt::sleep_until(base::rt::Deadline::never());
                co_return std::nullopt;
            }
            co_return co_await lookups.recv();
        };
        // The first operand to finish cancels the other two, and woke.index() follows their order:
        // 0 lookup, 1 datagram, 2 timer.
        auto woke = co_await (next_lookup() || socket.recv_from(buffer) || base::rt::sleep_until(timers.at(wake)));
        if (woke.index() == 0) {
            auto& m = std::get<0>(woke);
            if (!m) {
                lookups_open = false;
            } else {
                apply_lookup_result(d, m->index, m->result);
            }
            continue;
        }
        if (woke.index() == 2) continue;
        auto& received = std::get<1>(woke);
        if (!received) {
            if (is_reset(received.error())) {
                HLOG_DEBUG(kTarget, "STUN: a server's port is unreachable (reported as a reset)");
                // One server's closed port must not end the wait for the others.
                continue;
            }
            std::string text = received.error().display();
            HLOG_DEBUG(kTarget, fmt::format("STUN receive failed: {}", text));
            record_receive_failure(d, text);
            co_return std::nullopt;
        }
        // Anything but a mapping falls through to the next pass, where is_running notices if this
        // reply finished the last server.
        auto reply = handle_stun_reply(d, received->from, std::span(buffer.data(), received->bytes));
        if (auto* mapped = std::get_if<Mapped>(&reply)) {
            co_return MappingFound{mapped->address, d.servers[mapped->server].name};
        }
    }
}

}  // namespace halvern::transport::stun
