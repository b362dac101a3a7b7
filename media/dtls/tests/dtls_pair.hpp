#pragma once
// Two of our connections wired back to back in memory, on a manual clock.
// Each side's events and datagrams are drained into a record of what it
// said; `deliver` moves datagrams across (a filter may drop them); `run`
// jumps from timer to timer until a condition holds.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "media/dtls/connection.hpp"
#include "media/dtls/crypto_provider.hpp"
#include "media/dtls/fingerprint.hpp"

namespace pelago::dtls::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A copy of key material or of a certificate, to compare it as bytes.
inline Bytes vec(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Certificates are slow to make; the tests share two.
inline const DtlsCert& shared_cert(int which) {
    static CryptoProvider provider(halvern::base::system_random(), halvern::base::system_clock());
    static const DtlsCert a = provider.generate_certificate().value();
    static const DtlsCert b = provider.generate_certificate().value();
    return which == 0 ? a : b;
}

struct Side {
    explicit Side(DtlsConnection c) : conn(std::move(c)) {}

    DtlsConnection conn;
    std::string name;
    const halvern::base::Clock* clock = nullptr;
    // Everything drained, in order, as text ("Datagram(len: 100)" ...).
    std::vector<std::string> log;
    std::vector<Bytes> outbox;  // datagrams not yet delivered
    std::vector<Bytes> received_data;
    std::optional<KeyingMaterial> keys;
    Bytes peer_cert;
    int completions = 0;
    bool peer_closed = false;
    Instant timeout{};
    // Called on the peer certificate; false stops the drain there, as a
    // session does when the fingerprint check fails.
    std::function<bool(std::span<const std::uint8_t>)> check_cert;
    bool refused = false;
    std::size_t buffer_size = kDtlsOutputBufferSize;

    // Events first, then datagrams, then the next deadline (`not_happening`
    // when none), at the pair's current instant.
    void drain() {
        const Instant now = clock->now();
        while (auto e = conn.poll_event()) {
            log.push_back(describe(*e));
            if (auto* c = std::get_if<event::PeerCertificate>(&*e)) {
                peer_cert = c->der;
                if (check_cert && !check_cert(c->der)) {
                    refused = true;
                    return;
                }
            } else if (auto* k = std::get_if<event::SrtpKeying>(&*e)) {
                keys = k->material;
            } else if (std::holds_alternative<event::HandshakeComplete>(*e)) {
                ++completions;
            } else if (auto* a = std::get_if<event::ApplicationData>(&*e)) {
                received_data.push_back(std::move(a->bytes));
            } else if (std::holds_alternative<event::PeerClosed>(*e)) {
                peer_closed = true;
            }
        }
        std::vector<std::uint8_t> buf(buffer_size);
        for (int guard = 0; guard < 10'000; ++guard) {
            auto d = conn.poll_transmit(now, buf);
            if (!d) {
                log.push_back(describe(d.error()));
                continue;
            }
            if (!*d) {
                timeout = conn.poll_timeout().value_or(not_happening());
                log.push_back("Timeout");
                return;
            }
            log.push_back("Datagram(len: " + std::to_string((*d)->size()) + ")");
            outbox.emplace_back((*d)->begin(), (*d)->end());
        }
        ADD_FAILURE() << name << ": the datagrams never ended";
    }

    [[nodiscard]] std::size_t count(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& l : log) n += l.starts_with(prefix) ? 1 : 0;
        return n;
    }
};

// The handshake flight a datagram opens, from its first record (RFC 6347
// section 4.2.4 numbers them 1, 4, 5 and 6 when there is no cookie
// exchange): 1 the ClientHello, 2 the server's hello flight, 3 the
// client's certificate to Finished, 4 the server's ChangeCipherSpec and
// Finished. 0 for anything else (application data, alerts).
inline int flight_of(const Side& from, const Bytes& d) {
    if (d.size() < 14) return 0;
    const std::uint8_t content_type = d[0];
    const bool epoch0 = d[3] == 0 && d[4] == 0;
    if (from.name == "client") {
        if (content_type == 22 && epoch0) return d[13] == 1 ? 1 : 3;
        if (content_type == 20 || (content_type == 22 && !epoch0)) return 3;
        return 0;
    }
    if (content_type == 22 && epoch0) return 2;
    if (content_type == 20 || (content_type == 22 && !epoch0)) return 4;
    return 0;
}

class DtlsPair {
public:
    // Which flight a datagram belongs to is up to the filter; it sees the
    // sender and the datagram and answers whether it arrives.
    using Filter = std::function<bool(const Side& from, const Bytes& datagram)>;

    explicit DtlsPair(DtlsConfig client_config = {}, DtlsConfig server_config = {}, bool swap_certs = false)
        : client(provider.new_dtls(shared_cert(swap_certs ? 1 : 0), clock.now(), client_config).value()),
          server(provider.new_dtls(shared_cert(swap_certs ? 0 : 1), clock.now(), server_config).value()) {
        client.name = "client";
        server.name = "server";
        client.clock = &clock;
        server.clock = &clock;
    }

    [[nodiscard]] Instant now() const { return clock.now(); }

    // Settles both roles; the client sends its first flight.
    void start() {
        ASSERT_TRUE(server.conn.start(DtlsRole::Server, now()).has_value());
        ASSERT_TRUE(client.conn.start(DtlsRole::Client, now()).has_value());
        ASSERT_TRUE(client.conn.handle_receive(now(), {}).has_value());
        client.drain();
        server.drain();
    }

    // Moves every waiting datagram across, both ways, until none is left.
    void deliver() {
        for (int round = 0; round < 100 && (!client.outbox.empty() || !server.outbox.empty()); ++round) {
            move(client, server);
            move(server, client);
        }
    }

    // Runs the timer of whichever side is due first, then delivers; repeats
    // until `done` or the virtual time limit.
    bool run(const std::function<bool()>& done, Duration limit = std::chrono::seconds(120)) {
        const Instant end = now() + limit;
        deliver();
        while (!done()) {
            Instant next = std::min(client.timeout, server.timeout);
            if (next >= end) return false;
            if (next > now()) clock.advance(next - now());
            fire(client);
            fire(server);
            deliver();
        }
        return true;
    }

    bool handshake() {
        start();
        return run([&] { return client.completions > 0 && server.completions > 0; });
    }

    void fire(Side& side) {
        if (side.timeout <= now()) {
            last_timer_error = side.conn.handle_timeout(now());
            side.drain();
        }
    }

    CryptoProvider provider{halvern::base::system_random(), halvern::base::system_clock()};
    halvern::base::ManualClock clock;
    Side client;
    Side server;
    Filter filter;
    std::vector<std::pair<std::string, std::size_t>> dropped;  // (sender, size)
    std::expected<void, DtlsImplError> last_timer_error;
    std::expected<void, DtlsImplError> last_receive_error;

private:
    void move(Side& from, Side& to) {
        std::vector<Bytes> batch;
        batch.swap(from.outbox);
        for (auto& d : batch) {
            if (filter && !filter(from, d)) {
                dropped.emplace_back(from.name, d.size());
                continue;
            }
            auto r = to.conn.handle_receive(now(), d);
            if (!r) last_receive_error = r;
            to.drain();
        }
    }
};

}  // namespace pelago::dtls::testing
