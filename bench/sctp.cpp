// SCTP bulk transfer and small-message cost: our association against
// usrsctp, each talking to its own kind over the same simulated link and
// driven by the same loop (one process, one thread, a virtual clock). The
// link is memory with a 1 ms one-way delay and no capacity limit (a line
// rate would cap both stacks alike and hide the difference), with optional
// random loss. The loop drives as an event loop does: it hands each side
// every datagram that has arrived, then runs due timers, then polls.
// Throughput is measured in the link's virtual time, CPU in this thread's
// CPU time, and the run ends with the ratios ours / usrsctp.
//
// With glibc's default trim threshold the heap's top is given back to the
// system after each 64 KiB message is read and faulted in again for the
// next, which costs both stacks kernel time that is neither's own; run with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456 to leave it out.
#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "media/sctp/endpoint.hpp"
#include "media/sctp/tests/usrsctp_peer.hpp"

namespace {

using namespace std::chrono_literals;
using pelago::Duration;
using pelago::Instant;
namespace sctp = pelago::sctp;
using sctp::testing::UsrsctpPeer;

constexpr std::size_t kMessage = 64 * 1024;
constexpr std::size_t kTransfer = 16 * 1024 * 1024;
constexpr std::size_t kWindow = 1 << 20;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One direction of the link: random loss, then the delay. Datagrams are
// copied into buffers the pipe reuses, so the link itself costs both stacks
// the same and allocates nothing once warm.
class Pipe {
public:
    Pipe(double loss, std::uint64_t seed) : loss_(loss), rng_(seed) {}
    void send(Instant now, std::span<const std::uint8_t> p) {
        if (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) return;
        std::vector<std::uint8_t> b;
        if (!spare_.empty()) {
            b = std::move(spare_.back());
            spare_.pop_back();
        }
        b.assign(p.begin(), p.end());
        queue_.emplace_back(now + kDelay, std::move(b));
    }
    [[nodiscard]] std::optional<Instant> next() const {
        if (queue_.empty()) return std::nullopt;
        return queue_.front().first;
    }
    template <class F>
    void deliver(Instant now, F&& to) {
        while (!queue_.empty() && queue_.front().first <= now) {
            auto p = std::move(queue_.front().second);
            queue_.pop_front();
            to(std::span<const std::uint8_t>(p));
            spare_.push_back(std::move(p));
        }
    }

private:
    static constexpr Duration kDelay = 1ms;
    double loss_;
    std::mt19937_64 rng_;
    std::deque<std::pair<Instant, std::vector<std::uint8_t>>> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;
};

struct OursEnd {
    halvern::base::SeededRandom random{7};
    sctp::Endpoint endpoint;
    std::unique_ptr<sctp::Association> a;
    sctp::AssociationHandle handle = 0;

    static sctp::TransportConfig config() {
        sctp::TransportConfig c;
        c.receive_window = kWindow;
        c.send_buffer = 2 * kWindow;
        return c;
    }
    OursEnd() : endpoint(*sctp::Endpoint::make(config(), random)) {}

    void input(std::span<const std::uint8_t> bytes, Instant now) {
        auto e = endpoint.handle_datagram(now, sctp::RemoteAddress{1}, bytes);
        if (!e) return;
        if (auto* n = std::get_if<sctp::Endpoint::NewAssociation>(&*e)) {
            a = std::move(n->association);
            handle = n->handle;
        } else if (a) {
            a->handle_packet(now, std::move(std::get<sctp::Endpoint::ForAssociation>(*e).packet));
        }
    }
    // Hands every datagram ready now to `send`; false when there was none.
    template <class Send>
    bool output(Instant now, Send&& send) {
        bool any = false;
        while (auto t = endpoint.poll_transmit(now, buffer)) {
            send(std::span<const std::uint8_t>(buffer.data(), t->size));
            any = true;
        }
        if (a) {
            while (auto n = a->poll_transmit(now, buffer)) {
                send(std::span<const std::uint8_t>(buffer.data(), *n));
                any = true;
            }
            while (a->poll_event()) {
            }
        }
        return any;
    }
    std::array<std::uint8_t, 2048> buffer{};
    [[nodiscard]] std::optional<Instant> timeout() const { return a ? a->poll_timeout() : std::nullopt; }
    void timers(Instant now) {
        if (a) a->handle_timeout(now);
    }
    [[nodiscard]] bool ready() const { return a && a->is_established(); }
    bool write(Instant now, std::span<const std::uint8_t> m) {
        return a->total_buffered_amount() < kWindow && a->write(now, 1, 53, m).has_value();
    }
    std::size_t read() {
        std::size_t n = 0;
        while (true) {
            auto m = a->read(1);
            if (!m || !*m) break;
            n += (*m)->data.size();
        }
        return n;
    }
};

struct UsrEnd {
    UsrsctpPeer peer;
    explicit UsrEnd(UsrsctpPeer::Role role) : peer(role, 5000, static_cast<int>(kWindow)) {}
    void input(std::span<const std::uint8_t> bytes, Instant) { peer.input(bytes); }
    template <class Send>
    bool output(Instant, Send&& send) {
        auto out = peer.take_output();
        for (auto& p : out) send(std::span<const std::uint8_t>(p));
        return !out.empty();
    }
    [[nodiscard]] std::optional<Instant> timeout() const { return std::nullopt; }
    void timers(Instant) {}
    bool ready() { return peer.connected(); }
    bool write(Instant, std::span<const std::uint8_t> m) { return peer.send(1, 53, m); }
    std::size_t read() {
        peer.drain();
        std::size_t n = 0;
        for (auto& m : peer.messages()) n += m.data.size();
        peer.messages().clear();
        return n;
    }
};

std::unique_ptr<OursEnd> make_ours_client(Instant now) {
    auto e = std::make_unique<OursEnd>();
    auto c = e->endpoint.connect(OursEnd::config(), sctp::RemoteAddress{1}, now);
    e->a = std::move(c->association);
    e->handle = c->handle;
    return e;
}

struct Outcome {
    double virtual_seconds = 0;
    double cpu_seconds = 0;
    std::size_t bytes = 0;
};

// Moves `total` bytes from `a` to `b` in 64 KiB messages.
template <class A, class B, class Advance>
Outcome transfer(A& a, B& b, double loss, std::size_t total, Advance advance_stack, std::uint64_t seed) {
    Pipe ab(loss, 11 + 2 * seed);
    Pipe ba(loss, 12 + 2 * seed);
    Instant now = Instant{} + 1h;
    auto step = [&](bool idle) {
        if (!idle) return;
        Instant next = now + 1ms;  // usrsctp does not tell its next timer
        for (auto t : {ab.next(), ba.next(), a.timeout(), b.timeout()}) {
            if (t && *t < next) next = std::max(*t, now);
        }
        advance_stack(next - now);
        now = next;
        ab.deliver(now, [&](std::span<const std::uint8_t> p) { b.input(p, now); });
        ba.deliver(now, [&](std::span<const std::uint8_t> p) { a.input(p, now); });
        a.timers(now);
        b.timers(now);
    };
    auto pump = [&] {
        const bool from_a = a.output(now, [&](std::span<const std::uint8_t> p) { ab.send(now, p); });
        const bool from_b = b.output(now, [&](std::span<const std::uint8_t> p) { ba.send(now, p); });
        return from_a || from_b;
    };
    while (!(a.ready() && b.ready())) step(!pump());
    std::vector<std::uint8_t> message(kMessage, 0x5A);
    std::size_t written = 0;
    std::size_t received = 0;
    const Instant start = now;
    const double cpu_start = thread_cpu_seconds();
    while (received < total) {
        while (written < total && a.write(now, message)) written += message.size();
        bool moved = pump();
        received += b.read();
        step(!moved);
    }
    Outcome o;
    o.virtual_seconds = std::chrono::duration<double>(now - start).count();
    o.cpu_seconds = thread_cpu_seconds() - cpu_start;
    o.bytes = received;
    return o;
}

struct Figures {
    double mib_per_s = 0;
    double cpu_ms_per_mib = 0;
};
std::map<std::string, Figures> g_results;

// Each bulk figure sums this many transfers with different loss patterns.
constexpr std::uint64_t kRuns = 4;

void report(benchmark::State& state, const std::string& key, const Outcome& o) {
    const double mib = static_cast<double>(o.bytes) / (1024.0 * 1024.0);
    state.SetIterationTime(o.virtual_seconds);
    state.counters["MiB_per_s"] = mib / o.virtual_seconds;
    state.counters["cpu_ms_per_MiB"] = o.cpu_seconds * 1e3 / mib;
    g_results[key] = {mib / o.virtual_seconds, o.cpu_seconds * 1e3 / mib};
}

void BM_BulkOurs(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    for (auto _ : state) {
        Outcome sum;
        for (std::uint64_t run = 0; run < kRuns; ++run) {
            auto client = make_ours_client(Instant{} + 1h);
            OursEnd server;
            auto o = transfer(*client, server, loss, kTransfer, [](Duration) {}, run);
            sum.virtual_seconds += o.virtual_seconds;
            sum.cpu_seconds += o.cpu_seconds;
            sum.bytes += o.bytes;
        }
        report(state, "ours/" + std::to_string(state.range(0)), sum);
    }
}

void BM_BulkUsrsctp(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    for (auto _ : state) {
        Outcome sum;
        for (std::uint64_t run = 0; run < kRuns; ++run) {
            UsrEnd server(UsrsctpPeer::Role::Server);
            UsrEnd client(UsrsctpPeer::Role::Client);
            auto o = transfer(client, server, loss, kTransfer, [](Duration d) { UsrsctpPeer::advance(d); }, run);
            sum.virtual_seconds += o.virtual_seconds;
            sum.cpu_seconds += o.cpu_seconds;
            sum.bytes += o.bytes;
        }
        report(state, "usrsctp/" + std::to_string(state.range(0)), sum);
    }
}

// A 20-byte message from the writer's call to the reader's hands, with the
// acknowledgement that follows, on an idle association and a link without
// delay.
template <class A, class B>
void small_messages(benchmark::State& state, A& a, B& b, const std::string& key) {
    Instant now = Instant{} + 1h;
    auto exchange = [&] {
        bool moved = true;
        while (moved) {
            // Collected first: an input may make the other side send again.
            std::vector<std::vector<std::uint8_t>> to_b;
            std::vector<std::vector<std::uint8_t>> to_a;
            a.output(now, [&](std::span<const std::uint8_t> p) { to_b.emplace_back(p.begin(), p.end()); });
            b.output(now, [&](std::span<const std::uint8_t> p) { to_a.emplace_back(p.begin(), p.end()); });
            for (auto& p : to_b) b.input(p, now);
            for (auto& p : to_a) a.input(p, now);
            moved = !to_a.empty() || !to_b.empty();
        }
    };
    while (!(a.ready() && b.ready())) {
        exchange();
        now += 1ms;
        UsrsctpPeer::advance(1ms);
        a.timers(now);
        b.timers(now);
    }
    std::vector<std::uint8_t> message(20, 0x42);
    const double cpu_start = thread_cpu_seconds();
    std::size_t count = 0;
    for (auto _ : state) {
        a.write(now, message);
        exchange();
        benchmark::DoNotOptimize(b.read());
        ++count;
    }
    const double per = (thread_cpu_seconds() - cpu_start) / static_cast<double>(count);
    state.counters["cpu_ns_per_message"] = per * 1e9;
    g_results[key] = {0, per * 1e9};
}

void BM_SmallMessageOurs(benchmark::State& state) {
    auto client = make_ours_client(Instant{} + 1h);
    OursEnd server;
    small_messages(state, *client, server, "small/ours");
}

void BM_SmallMessageUsrsctp(benchmark::State& state) {
    UsrEnd server(UsrsctpPeer::Role::Server);
    UsrEnd client(UsrsctpPeer::Role::Client);
    small_messages(state, client, server, "small/usrsctp");
}

BENCHMARK(BM_BulkOurs)->Arg(0)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkUsrsctp)->Arg(0)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallMessageOurs);
BENCHMARK(BM_SmallMessageUsrsctp);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto ratio = [](const char* ours, const char* theirs, bool throughput) {
        auto a = g_results.find(ours);
        auto b = g_results.find(theirs);
        if (a == g_results.end() || b == g_results.end()) return;
        if (throughput) {
            std::printf("%-12s throughput ours/usrsctp = %.2f, CPU per MiB ours/usrsctp = %.2f\n", ours,
                        a->second.mib_per_s / b->second.mib_per_s, a->second.cpu_ms_per_mib / b->second.cpu_ms_per_mib);
        } else {
            std::printf("%-12s CPU per 20-byte message ours/usrsctp = %.2f (%.0f ns vs %.0f ns)\n", ours,
                        a->second.cpu_ms_per_mib / b->second.cpu_ms_per_mib, a->second.cpu_ms_per_mib,
                        b->second.cpu_ms_per_mib);
        }
    };
    ratio("ours/0", "usrsctp/0", true);
    ratio("ours/2", "usrsctp/2", true);
    ratio("small/ours", "small/usrsctp", false);
    return 0;
}
