#include "transport/signaling/opening.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "transport/signaling/detail/within.hpp"
#include "transport/signaling/log_target.hpp"

namespace halvern::transport::signaling {

namespace rt = base::rt;
using ws::WsErrorKind;

namespace {

std::string join_addresses(const std::vector<SocketAddress>& addresses) {
    std::string out;
    for (const auto& a : addresses) {
        if (!out.empty()) out += ',';
        out += a.text();
    }
    return out;
}

// The `now + (deadline - now) / parts` instant, never past the deadline.
base::Instant share_of(base::Instant now, base::Instant deadline, std::size_t parts) {
    if (deadline <= now || parts <= 1) return deadline;
    return now + (deadline - now) / static_cast<base::Duration::rep>(parts);
}

}  // namespace

ConnectFailure classify_upgrade_error(const ws::WsError& error) {
    using K = ConnectFailure::Kind;
    switch (error.kind) {
        case WsErrorKind::ConnectionClosed:
        case WsErrorKind::AlreadyClosed: return ConnectFailure::of(K::Reset);
        case WsErrorKind::Io: return ConnectFailure::of(classify_socket_error(error.io));
        case WsErrorKind::Tls: return ConnectFailure::of(K::Tls);
        case WsErrorKind::HttpStatus: return ConnectFailure::http_status(error.status);
        case WsErrorKind::Protocol:
            if (error.detail == ws::kHandshakeNotFinished || error.detail == ws::kResetWithoutClosingHandshake) {
                return ConnectFailure::of(K::Reset);
            }
            return ConnectFailure::of(K::Other);
        case WsErrorKind::Capacity:
        case WsErrorKind::Utf8:
        case WsErrorKind::Url:
        case WsErrorKind::HttpFormat: return ConnectFailure::of(K::Other);
    }
    return ConnectFailure::of(K::Other);
}

rt::Awaitable<std::expected<OpenedSocket, ConnectFailed>> open_signaling_connection(const UpgradeRequest& request,
                                                                                   const SignalingLimits& limits,
                                                                                   std::string_view url,
                                                                                   const OpeningEnv& env) {
    using K = ConnectFailure::Kind;
    rt::Timers& timers = env.timers;
    const base::Instant start = timers.now();
    const base::Instant deadline = rt::saturating_add(start, limits.open);
    const std::uint64_t limit_ms = whole_ms(limits.open);
    auto failed = [&](ConnectStage stage, ConnectFailure failure, std::optional<SocketAddress> peer,
                      std::string detail) {
        return std::unexpected(classify_connect_failure(url, start, timers.now(), stage, failure, std::move(peer),
                                                        std::move(detail)));
    };

    // The host, without the brackets of an IPv6 literal; the port.
    const std::string host = request.url.host;
    if (host.empty()) co_return failed(ConnectStage::Dns, ConnectFailure::of(K::Other), std::nullopt, "the address has no host");
    const std::uint16_t port = request.url.port_or_default();

    // The name lookup: a literal address as it is, a name through the
    // resolver on the blocking pool.
    std::vector<SocketAddress> addresses;
    if (auto literal = SocketAddress::from_ip(host, port)) {
        addresses.push_back(*literal);
    } else {
        // The job may outlive this opening (its late answer is discarded), so
        // it owns the name it looks up. (Made apart and moved in: GCC 12
        // copies an argument made in a co_await expression bit by bit.)
        const Resolver& resolver = env.resolver;
        const std::string job_name = "signaling-resolve";
        auto lookup = [&resolver, name = std::make_shared<const std::string>(host), port] {
            return resolver.resolve(*name, port);
        };
        auto found = co_await rt::spawn_blocking(env.blocking, job_name, std::move(lookup), timers.at(deadline));
        if (!found) {
            if (found.error().code() == rt::Errc::timed_out) {
                co_return failed(ConnectStage::Dns, ConnectFailure::of(K::Timeout), std::nullopt,
                                 fmt::format("no answer within {} ms (the name lookup); giving up this attempt", limit_ms));
            }
            co_return failed(ConnectStage::Dns, ConnectFailure::of(K::NotResolved), std::nullopt,
                             fmt::format("{}: {}", host, found.error().display()));
        }
        if (!*found) {
            co_return failed(ConnectStage::Dns, ConnectFailure::of(K::NotResolved), std::nullopt,
                             fmt::format("{}: {}", host, found->error().display()));
        }
        addresses = std::move(**found);
        if (addresses.empty()) {
            co_return failed(ConnectStage::Dns, ConnectFailure::of(K::NotResolved), std::nullopt,
                             fmt::format("{}: no address", host));
        }
    }
    const std::uint64_t dns_ms = whole_ms(timers.now() - start);
    const std::string address_list = join_addresses(addresses);

    // TCP: one address after another, each within its share of what is left.
    std::optional<ws::TcpConnection> connection;
    std::error_code last_error;
    for (std::size_t i = 0; i < addresses.size() && !connection; ++i) {
        const base::Instant now = timers.now();
        if (now >= deadline) break;
        const SocketAddress to = addresses[i];
        auto r = co_await detail::within(timers.at(share_of(now, deadline, addresses.size() - i)),
                                         [&to] { return ws::tcp_connect(to); });
        if (!r) {
            last_error = std::make_error_code(std::errc::timed_out);
        } else if (!*r) {
            last_error = r->error();
        } else {
            connection = std::move(**r);
        }
    }
    if (!connection) {
        if (timers.now() >= deadline) {
            co_return failed(ConnectStage::Tcp, ConnectFailure::of(K::Timeout), std::nullopt,
                             fmt::format("no answer within {} ms (TCP to {}); giving up this attempt", limit_ms,
                                         address_list));
        }
        co_return failed(ConnectStage::Tcp, ConnectFailure::of(classify_socket_error(last_error)), std::nullopt,
                         fmt::format("TCP to {}: {}", address_list, last_error.message()));
    }

    const std::optional<SocketAddress> peer = connection->peer;
    HLOG_DEBUG(kLogTarget, "signaling: TCP connected; TLS and the upgrade next", {"url", url}, {"host", host},
               {"peer", address_or_dash(peer)}, {"addresses", address_list}, {"dns_ms", dns_ms},
               {"tcp_ms", whole_ms(timers.now() - start)});

    // TLS and the upgrade, as one step of the client. The roots TLS trusts
    // are loaded on the blocking pool: the system's are files to parse.
    const ws::TcpConnection tcp = *connection;
    auto upgrade_timeout = [&] {
        return failed(ConnectStage::Upgrade, ConnectFailure::of(K::Timeout), peer,
                      fmt::format("no answer within {} ms (TCP, TLS or the upgrade); giving up this attempt", limit_ms));
    };
    std::shared_ptr<const ws::TlsClient> tls;
    if (request.url.scheme == "wss") {
        const std::string job_name = "signaling-tls-roots";
        auto load = [trust = env.trust] { return ws::make_tls_client(trust); };
        auto made = co_await rt::spawn_blocking(env.blocking, job_name, std::move(load), timers.at(deadline));
        if (!made && made.error().code() == rt::Errc::timed_out) {
            co_return upgrade_timeout();
        }
        if (!made) co_return failed(ConnectStage::Upgrade, ConnectFailure::of(K::Other), peer, made.error().display());
        if (!*made) {
            co_return failed(ConnectStage::Upgrade, classify_upgrade_error(made->error()), peer, made->error().text());
        }
        tls = std::move(**made);
    }
    auto upgraded = co_await detail::within(
        timers.at(deadline), [&] { return ws::upgrade(std::move(*connection), request, tls); },
        [&tcp] { ws::close_tcp(tcp); });
    if (!upgraded) {
        co_return upgrade_timeout();
    }
    if (!*upgraded) {
        co_return failed(ConnectStage::Upgrade, classify_upgrade_error(upgraded->error()), peer,
                         upgraded->error().text());
    }
    co_return OpenedSocket{std::move(**upgraded), 101, peer};
}

}  // namespace halvern::transport::signaling
