// The peer loop per datagram: a batch of datagrams sent to the peer's plain
// socket on 127.0.0.1, each taken by the loop's select (datagram arm, sort,
// the session's input, the output drive, the next wait), against a plain
// Asio async_receive_from loop that only reads, in the same run. The peer's
// session is the real `Rtc` (the datagrams look like RTP from a stranger,
// so it sorts and drops them), or a scripted one that does nothing.
// Allocations are counted with a replaced operator new. Beside them, the
// loop's own timer lateness as its once-a-second "egress" line gives it,
// while it idles on 1 ms waits and while datagrams come at a steady rate.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/capture_sink.hpp"
#include "base/random.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "transport/udp/detail/asio_socket.hpp"
#include "transport/webrtc/peer_task.hpp"
#include "transport/webrtc/tests/scripted_rtc.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace rt = halvern::base::rt;
namespace asio = boost::asio;
namespace webrtc = halvern::transport::webrtc;
namespace socket_ns = halvern::transport::socket;
using udp = asio::ip::udp;

constexpr int kBatch = 128;
constexpr std::size_t kDatagram = 200;

struct Taken {
    std::atomic<long> count{0};
    std::mutex m;
    std::condition_variable cv;
    void one() {
        if (++count % kBatch != 0) return;
        std::lock_guard lock(m);
        cv.notify_one();
    }
};

// Counts what reaches the stack, and lets it go on.
struct CountingHooks final : webrtc::HostHooks {
    explicit CountingHooks(Taken& t) : taken(t) {}
    Taken& taken;
    bool accept_datagram(const webrtc::SocketAddr&) override {
        taken.one();
        return true;
    }
    std::optional<std::string> on_viewer_candidate(const webrtc::IceCandidate&, const webrtc::SocketAddr&) override {
        return std::nullopt;
    }
    std::optional<std::string> on_viewer_offer(const std::string&) override { return std::nullopt; }
    bool accept_mdns_candidate(const webrtc::IceCandidate&, std::string_view) override { return true; }
    halvern::base::Result<std::string> rewrite_answer(std::string a, const webrtc::SocketAddr&) override { return a; }
    void on_path_lost() override {}
    void on_peer_end() override {}
    webrtc::ChannelRole on_channel_open(const webrtc::ChannelOffer&) override { return webrtc::ChannelRole::Refuse; }
    void on_channel_close(webrtc::ChannelRole) override {}
    bool on_channel_data(webrtc::ChannelRole, std::vector<std::uint8_t>, bool, halvern::base::Instant) override {
        return false;
    }
    void on_input_channel_failed() override {}
    bool accept_cursor_report(std::size_t, std::size_t) override { return true; }
    void on_cursor_channel_failed() override {}
};

template <class State>
void run_batches(State& state, Taken& taken, const udp::endpoint& to) {
    asio::io_context io;
    udp::socket out(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::array<std::uint8_t, kDatagram> payload{};
    payload[0] = 0x80;  // the first byte of RTP
    payload[1] = 96;
    long total = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations.load();
        for (int i = 0; i < kBatch; ++i) out.send_to(asio::buffer(payload), to);
        total += kBatch;
        std::unique_lock lock(taken.m);
        taken.cv.wait(lock, [&] { return taken.count.load() >= total; });
        allocations += g_allocations.load() - before;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["allocs_per_datagram"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<long>(total, 1));
}

rt::Awaitable<void> asio_receive_loop(udp::socket& socket, Taken& taken) {
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        benchmark::DoNotOptimize(n);
        taken.one();
    }
}

void BM_PeerDatagram_AsioReceiveLoop(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    udp::socket socket(runtime.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    Taken taken;
    auto loop = runtime.spawn("receive", asio_receive_loop(socket, taken));
    run_batches(state, taken, socket.local_endpoint());
    runtime.stop();
}
BENCHMARK(BM_PeerDatagram_AsioReceiveLoop)->UseRealTime();

// The "egress" lines' lateness summed up: each line's mean weighted by
// its count, the largest, the counts.
struct Lateness {
    double sum_ms = 0;
    double max_ms = 0;
    std::uint64_t count = 0;
    std::uint64_t over_4ms = 0;
};

// Reports the lateness and gives the wakes the lines counted.
std::uint64_t report_lateness(benchmark::State& state, const halvern::log::CaptureSink& logs) {
    Lateness l;
    std::uint64_t wakes = 0;
    for (const auto& line : logs.find("halvern_transport::webrtc", "egress")) {
        unsigned long long t = 0, s = 0, m = 0;
        if (std::sscanf(line.field_text("woke").c_str(), "t%llu s%llu m%llu", &t, &s, &m) == 3) wakes += t + s + m;
        const std::string text = line.field_text("timer_late");
        double mean = 0, max = 0;
        unsigned long long n = 0, over = 0;
        if (std::sscanf(text.c_str(), "%lf/%lfms n=%llu >=4ms=%llu", &mean, &max, &n, &over) != 4) continue;
        l.sum_ms += mean * static_cast<double>(n);
        l.max_ms = std::max(l.max_ms, max);
        l.count += n;
        l.over_4ms += over;
    }
    state.counters["late_mean_ms"] = l.count ? l.sum_ms / static_cast<double>(l.count) : 0.0;
    state.counters["late_max_ms"] = l.max_ms;
    state.counters["late_n"] = static_cast<double>(l.count);
    state.counters["late_ge4ms"] = static_cast<double>(l.over_4ms);
    return wakes;
}

enum class Session { Real, Scripted, IdleDue };

// The peer task on a plain socket of its own, run by the loop alone.
struct LoopRig {
    LoopRig(Session kind, Taken& taken) {
        auto bound =
            halvern::transport::udp::UdpSocket::bind(runtime.executor(), *webrtc::SocketAddr::parse("127.0.0.1:0"));
        local = *bound->local_addr();
        // The same room as the plain loop's socket.
        bound->impl().socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
        webrtc::PeerEnvironment env{runtime.executor(), rt::system_timers(), runtime.blocking(), random,
                                    halvern::transport::timer::process_timer_book()};
        std::unique_ptr<webrtc::PeerRtc> session;
        if (kind == Session::Real) {
            session = std::move(*webrtc::make_pelago_rtc(pelago::RtcConfig{}, rt::system_timers().clock(), random));
        } else {
            auto scripted = std::make_unique<webrtc::test::ScriptedRtc>(rt::system_timers(), local, local);
            scripted->busy_for = 0;
            scripted->idle_due = kind == Session::IdleDue;
            session = std::move(scripted);
        }
        auto state_ptr =
            std::make_unique<webrtc::PeerState>(env, std::move(session), socket_ns::PeerSocket(std::move(*bound)));
        auto& peer = *state_ptr;
        peer.hooks = std::make_unique<CountingHooks>(taken);
        peer.gauges = std::make_shared<webrtc::PeerGauges>();
        peer.peer_path = std::make_shared<webrtc::PeerPathSlot>();
        peer.mdns_book = std::make_shared<webrtc::MdnsBook>();
        peer.addresses.local_addr = local;
        peer.link.started_at = rt::system_timers().now();
        peer.turn.window.window_start = peer.link.started_at;
        auto [frames_tx, frames_rx] = rt::channel<webrtc::EncodedFrame>(webrtc::kFrameCapacity);
        auto queue = webrtc::make_signal_queue(webrtc::kSignalCapacity);
        auto [control_tx, control_rx] = rt::channel<webrtc::PeerControl>(webrtc::kPeerControlCapacity);
        auto [events_tx, events_rx] = rt::channel<webrtc::PeerEvent>(webrtc::kPeerEventCapacity);
        peer.signal_counters = queue.peer.counters;
        webrtc::PeerChannels channels{std::move(frames_rx), std::move(queue.peer), std::move(control_rx),
                                      close->subscribe(), std::move(events_tx)};
        // The session's ends stay open: a closed control channel ends the peer.
        frames.emplace(std::move(frames_tx));
        signals.emplace(std::move(queue.handle));
        control.emplace(std::move(control_tx));
        events.emplace(std::move(events_rx));
        task.emplace(runtime.spawn("peer", webrtc::run_peer(std::move(state_ptr), std::move(channels))));
    }
    ~LoopRig() {
        close->send(true);
        (void)task->blocking_join(rt::system_timers().after(std::chrono::seconds(2)));
        runtime.stop();
    }
    [[nodiscard]] udp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), local.port}; }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
    halvern::base::SeededRandom random{3};
    webrtc::SocketAddr local;
    std::shared_ptr<rt::Watch<bool>> close = std::make_shared<rt::Watch<bool>>(false);
    std::optional<rt::Sender<webrtc::EncodedFrame>> frames;
    std::optional<webrtc::SignalQueueHandle> signals;
    std::optional<rt::Sender<webrtc::PeerControl>> control;
    std::optional<rt::Receiver<webrtc::PeerEvent>> events;
    std::optional<rt::JoinHandle<void>> task;
};

void peer_datagrams(benchmark::State& state, Session kind) {
    Taken taken;
    LoopRig rig(kind, taken);
    run_batches(state, taken, rig.endpoint());
}

void BM_PeerDatagram_PeerLoopRealRtc(benchmark::State& state) { peer_datagrams(state, Session::Real); }
BENCHMARK(BM_PeerDatagram_PeerLoopRealRtc)->UseRealTime();

void BM_PeerDatagram_PeerLoopScriptedRtc(benchmark::State& state) { peer_datagrams(state, Session::Scripted); }
BENCHMARK(BM_PeerDatagram_PeerLoopScriptedRtc)->UseRealTime();


// How late a 1 ms wait of the runtime's system timers wakes: the peer
// loop's idle waits are raised to 1 ms, so this is its finest step.
rt::Awaitable<void> one_ms_waits(int n, std::vector<std::int64_t>& late_us) {
    auto& timers = rt::system_timers();
    for (int i = 0; i < n; ++i) {
        const auto due = timers.now() + std::chrono::milliseconds(1);
        co_await rt::sleep_until(timers.at(due));
        late_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(timers.now() - due).count());
    }
}

void BM_TimerLate_1msWaits(benchmark::State& state) {
    rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
    std::vector<std::int64_t> late;
    for (auto _ : state) {
        auto task = runtime.spawn("waits", one_ms_waits(100, late));
        (void)task.blocking_join(rt::system_timers().after(std::chrono::seconds(5)));
    }
    runtime.stop();
    if (late.empty()) return;
    std::sort(late.begin(), late.end());
    double sum = 0;
    for (auto v : late) sum += static_cast<double>(v);
    state.counters["late_mean_us"] = sum / static_cast<double>(late.size());
    state.counters["late_median_us"] = static_cast<double>(late[late.size() / 2]);
    state.counters["late_p99_us"] = static_cast<double>(late[late.size() * 99 / 100]);
    state.counters["late_max_us"] = static_cast<double>(late.back());
}
BENCHMARK(BM_TimerLate_1msWaits)->UseRealTime()->Iterations(20);

// The loop on a session whose timeout is always due and that sends
// nothing, so each turn waits the 1 ms floor: one second an iteration,
// with `range(0)` datagrams a second sent meanwhile (none: it idles).
void BM_PeerLoopTimerLate_1msWaits(benchmark::State& state) {
    const auto rate = state.range(0);
    halvern::log::ScopedCapture logs(halvern::log::Level::Info);
    std::uint64_t allocations = 0;
    Taken taken;
    {
        LoopRig rig(Session::IdleDue, taken);
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            if (rate == 0) return;
            asio::io_context io;
            udp::socket out(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
            std::array<std::uint8_t, kDatagram> payload{};
            payload[0] = 0x80;
            payload[1] = 96;
            const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
            auto next = std::chrono::steady_clock::now();
            while (sending.load()) {
                out.send_to(asio::buffer(payload), rig.endpoint());
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
        const std::uint64_t before = g_allocations.load();
        for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
        allocations = g_allocations.load() - before;
        sending = false;
        sender.join();
        state.counters["datagrams"] = static_cast<double>(taken.count.load());
    }
    // The sender's own socket and the captured lines count too: a handful.
    const std::uint64_t wakes = report_lateness(state, logs.sink());
    state.counters["allocs_per_wake"] = static_cast<double>(allocations) / static_cast<double>(std::max<std::uint64_t>(wakes, 1));
}
BENCHMARK(BM_PeerLoopTimerLate_1msWaits)->Arg(0)->Arg(1000)->Arg(10000)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
