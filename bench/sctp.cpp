// SCTP bulk transfer and small-message cost: our association against
// usrsctp, each talking to its own kind over the same simulated link and
// driven by the same loop (one process, one thread, a virtual clock). The
// link is memory with a 1 ms one-way delay and no capacity limit (a line
// rate would cap both stacks alike and hide the difference), with optional
// random loss. Two drivers, as an event loop may run:
// - batch: hand each side every datagram that has arrived, then run due
//   timers, then poll;
// - each: hand over one datagram at a time; after each the receiving
//   application reads and both sides are polled.
// Throughput is given three ways: in the link's virtual time (the
// protocol's pacing), against the process's CPU time (usrsctp's own threads
// included) and against wall time (one thread does all the work: pin it to
// a core). CPU a MiB is this thread's. The run ends with the ratios
// ours / usrsctp.
//
// With glibc's default trim threshold the heap's top is given back to the
// system after each 64 KiB message is read and faulted in again for the
// next, which costs both stacks kernel time that is neither's own; run with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456 to leave it out.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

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

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

enum class Driving : std::uint8_t { Batch, Each };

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
    // Hands over the oldest datagram due by `now`; false when none is.
    template <class F>
    bool deliver_one(Instant now, F&& to) {
        if (queue_.empty() || queue_.front().first > now) return false;
        auto p = std::move(queue_.front().second);
        queue_.pop_front();
        to(std::span<const std::uint8_t>(p));
        spare_.push_back(std::move(p));
        return true;
    }
    template <class F>
    void deliver(Instant now, F&& to) {
        while (deliver_one(now, to)) {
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
    double process_cpu_seconds = 0;
    double wall_seconds = 0;
    std::size_t bytes = 0;

    void add(const Outcome& o) {
        virtual_seconds += o.virtual_seconds;
        cpu_seconds += o.cpu_seconds;
        process_cpu_seconds += o.process_cpu_seconds;
        wall_seconds += o.wall_seconds;
        bytes += o.bytes;
    }
};

// Moves `total` bytes from `a` to `b` in 64 KiB messages.
template <class A, class B, class Advance>
Outcome transfer(A& a, B& b, double loss, Driving driving, std::size_t total, Advance advance_stack,
                 std::uint64_t seed) {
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
    std::size_t received = 0;
    // The other driver: the time steps alone, then one datagram a turn,
    // the receiver reading and both sides polled after each.
    auto step_each = [&](bool idle) {
        if (!idle) return;
        Instant next = now + 1ms;
        for (auto t : {ab.next(), ba.next(), a.timeout(), b.timeout()}) {
            if (t && *t < next) next = std::max(*t, now);
        }
        advance_stack(next - now);
        now = next;
        a.timers(now);
        b.timers(now);
        for (;;) {
            const bool to_b = ab.deliver_one(now, [&](std::span<const std::uint8_t> p) { b.input(p, now); });
            const bool to_a = !to_b && ba.deliver_one(now, [&](std::span<const std::uint8_t> p) { a.input(p, now); });
            if (!to_b && !to_a) break;
            received += b.read();
            pump();
        }
    };
    while (!(a.ready() && b.ready())) step(!pump());
    std::vector<std::uint8_t> message(kMessage, 0x5A);
    std::size_t written = 0;
    const Instant start = now;
    const double cpu_start = thread_cpu_seconds();
    const double process_start = process_cpu_seconds();
    const double wall_start = wall_seconds();
    while (received < total) {
        while (written < total && a.write(now, message)) written += message.size();
        bool moved = pump();
        received += b.read();
        if (driving == Driving::Batch) {
            step(!moved);
        } else {
            step_each(!moved);
        }
    }
    Outcome o;
    o.virtual_seconds = std::chrono::duration<double>(now - start).count();
    o.cpu_seconds = thread_cpu_seconds() - cpu_start;
    o.process_cpu_seconds = process_cpu_seconds() - process_start;
    o.wall_seconds = wall_seconds() - wall_start;
    o.bytes = received;
    return o;
}

struct Figures {
    double mib_per_s = 0;
    double cpu_ms_per_mib = 0;
    double mib_per_cpu_s = 0;
    double mib_per_wall_s = 0;
};
// Every repetition's figures; the ratios at the end take each figure's
// median (run with --benchmark_repetitions and random interleaving).
std::map<std::string, std::vector<Figures>> g_results;

Figures median(std::vector<Figures> runs) {
    auto mid = [&runs](double Figures::*field) {
        std::vector<double> v;
        for (const auto& f : runs) v.push_back(f.*field);
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    return {mid(&Figures::mib_per_s), mid(&Figures::cpu_ms_per_mib), mid(&Figures::mib_per_cpu_s),
            mid(&Figures::mib_per_wall_s)};
}

// Each bulk figure sums this many transfers with different loss patterns.
constexpr std::uint64_t kRuns = 4;

const char* driving_name(Driving d) { return d == Driving::Batch ? "batch" : "each"; }

std::string bulk_key(const char* stack, const benchmark::State& state) {
    return std::string(stack) + "/" + std::to_string(state.range(0)) + "/" +
           driving_name(static_cast<Driving>(state.range(1)));
}

void report(benchmark::State& state, const std::string& key, const Outcome& o) {
    const double mib = static_cast<double>(o.bytes) / (1024.0 * 1024.0);
    state.SetIterationTime(o.virtual_seconds);
    Figures f{mib / o.virtual_seconds, o.cpu_seconds * 1e3 / mib, mib / o.process_cpu_seconds, mib / o.wall_seconds};
    state.counters["MiB_per_s"] = f.mib_per_s;
    state.counters["cpu_ms_per_MiB"] = f.cpu_ms_per_mib;
    state.counters["MiB_per_cpu_s"] = f.mib_per_cpu_s;
    state.counters["MiB_per_wall_s"] = f.mib_per_wall_s;
    state.SetLabel(driving_name(static_cast<Driving>(state.range(1))));
    g_results[key].push_back(f);
}

void BM_BulkOurs(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    const auto driving = static_cast<Driving>(state.range(1));
    for (auto _ : state) {
        Outcome sum;
        for (std::uint64_t run = 0; run < kRuns; ++run) {
            auto client = make_ours_client(Instant{} + 1h);
            OursEnd server;
            sum.add(transfer(*client, server, loss, driving, kTransfer, [](Duration) {}, run));
        }
        report(state, bulk_key("ours", state), sum);
    }
}

void BM_BulkUsrsctp(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    const auto driving = static_cast<Driving>(state.range(1));
    for (auto _ : state) {
        Outcome sum;
        for (std::uint64_t run = 0; run < kRuns; ++run) {
            UsrEnd server(UsrsctpPeer::Role::Server);
            UsrEnd client(UsrsctpPeer::Role::Client);
            sum.add(transfer(client, server, loss, driving, kTransfer,
                             [](Duration d) { UsrsctpPeer::advance(d); }, run));
        }
        report(state, bulk_key("usrsctp", state), sum);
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
    g_results[key].push_back({0, per * 1e9, 0, 0});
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

// Arguments: the loss in per cent, the driver (0 batch, 1 each).
BENCHMARK(BM_BulkOurs)->ArgsProduct({{0, 2}, {0, 1}})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkUsrsctp)->ArgsProduct({{0, 2}, {0, 1}})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallMessageOurs);
BENCHMARK(BM_SmallMessageUsrsctp);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto bulk = [](const std::string& case_key) {
        auto a = g_results.find("ours/" + case_key);
        auto b = g_results.find("usrsctp/" + case_key);
        if (a == g_results.end() || b == g_results.end()) return;
        const Figures o = median(a->second);
        const Figures u = median(b->second);
        std::printf("%-8s ours/usrsctp: throughput in virtual time %.2f, per CPU second %.2f, per wall second %.2f; "
                    "CPU per MiB %.2f\n",
                    case_key.c_str(), o.mib_per_s / u.mib_per_s, o.mib_per_cpu_s / u.mib_per_cpu_s,
                    o.mib_per_wall_s / u.mib_per_wall_s, o.cpu_ms_per_mib / u.cpu_ms_per_mib);
    };
    for (const char* loss : {"0", "2"}) {
        for (const char* driving : {"batch", "each"}) bulk(std::string(loss) + "/" + driving);
    }
    auto a = g_results.find("small/ours");
    auto b = g_results.find("small/usrsctp");
    if (a != g_results.end() && b != g_results.end()) {
        const double ours = median(a->second).cpu_ms_per_mib;
        const double theirs = median(b->second).cpu_ms_per_mib;
        std::printf("small    CPU per 20-byte message ours/usrsctp = %.2f (%.0f ns vs %.0f ns)\n", ours / theirs, ours,
                    theirs);
    }
    return 0;
}
