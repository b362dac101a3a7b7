// ICE hot paths: reading and authenticating a browser-sized binding request,
// and two agents with 1 × 1 and 8 × 8 host candidates reaching a connected
// state, in simulated time and over real loopback sockets, driven as an
// event loop drives them, with libnice doing the same beside them; and the
// first connect of a fresh process, with and without the program's crypto
// set-up at its start.
#include <benchmark/benchmark.h>
#include <spawn.h>

#include <fmt/format.h>
#include <stun/stunagent.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "media/dtls/crypto_provider.hpp"
#include "media/ice/stun_writer.hpp"
#include "media/ice/tests/loopback_net.hpp"
#include "media/ice/tests/two_agents.hpp"

namespace {

using namespace std::chrono_literals;
using pelago::ice::Candidate;
using pelago::ice::kMethodBinding;
using pelago::ice::StunWriter;
using pelago::ice::TransactionId;
namespace test = pelago::ice::test;

const std::string kPassword = "a7Xf9kL2mQ8rT4vW6yZ1bC3d";

// What a browser sends: USERNAME, GOOG-NETWORK-INFO, ICE-CONTROLLING,
// USE-CANDIDATE, PRIORITY, MESSAGE-INTEGRITY, FINGERPRINT.
std::vector<std::uint8_t> browser_request() {
    const std::uint8_t network_info[] = {0x00, 0x01, 0x00, 0x0a};
    return StunWriter(kMethodBinding, pelago::ice::StunClass::Request, TransactionId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})
        .username("Hq3T7pLm:xY9k")
        .attribute(0xC057, network_info)
        .ice_controlling(0x1122334455667788ull)
        .use_candidate()
        .priority(1853824767)
        .integrity(kPassword)
        .finish_with_fingerprint();
}

void BM_ParseAndCheckBindingRequest(benchmark::State& state) {
    const auto bytes = browser_request();
    for (auto _ : state) {
        auto m = pelago::ice::parse_stun(bytes);
        bool ok = m && m->check_integrity(kPassword);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ParseAndCheckBindingRequest);

bool nice_validate(StunAgent*, StunMessage*, std::uint8_t*, std::uint16_t, std::uint8_t** password,
                   std::size_t* password_len, void*) {
    *password = reinterpret_cast<std::uint8_t*>(const_cast<char*>(kPassword.data()));
    *password_len = kPassword.size();
    return true;
}

// libnice's STUN agent on the same bytes: parse, FINGERPRINT and
// MESSAGE-INTEGRITY through `stun_agent_validate`.
void BM_LibniceParseAndCheckBindingRequest(benchmark::State& state) {
    auto bytes = browser_request();
    static const std::uint16_t known[] = {STUN_ATTRIBUTE_USERNAME,       STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                          STUN_ATTRIBUTE_FINGERPRINT,    STUN_ATTRIBUTE_PRIORITY,
                                          STUN_ATTRIBUTE_USE_CANDIDATE,  STUN_ATTRIBUTE_ICE_CONTROLLING,
                                          STUN_ATTRIBUTE_ICE_CONTROLLED, 0};
    StunAgent agent;
    stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
    for (auto _ : state) {
        StunMessage msg;
        auto v = stun_agent_validate(&agent, &msg, bytes.data(), bytes.size(), nice_validate, nullptr);
        if (v != STUN_VALIDATION_SUCCESS) state.SkipWithError("libnice refused the request");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibniceParseAndCheckBindingRequest);

// Two of our agents, 8 host candidates each, over the simulated network (5
// ms one way), woken only at arrivals and reported deadlines: CPU per
// handshake, and the simulated time it took.
void BM_SimConnect8x8(benchmark::State& state) {
    double simulated_ms = 0;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        test::TwoAgents net({}, {}, seed++, test::Driving::Batched);
        for (int i = 0; i < 8; ++i) {
            net.add_host(net.a, fmt::format("10.0.{}.1:{}", i, 5000 + i).c_str());
            net.add_host(net.b, fmt::format("10.0.{}.2:{}", i, 6000 + i).c_str());
        }
        const auto start = net.now();
        net.exchange();
        if (!net.run_until([&] { return net.both_up(); }, 10s)) state.SkipWithError("did not connect");
        simulated_ms += std::chrono::duration<double, std::milli>(net.now() - start).count();
    }
    state.counters["simulated_ms"] = benchmark::Counter(simulated_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SimConnect8x8)->Unit(benchmark::kMicrosecond);

std::vector<std::string> loopback_ips(int side, int count) {
    std::vector<std::string> ips;
    for (int i = 1; i <= count; ++i) ips.push_back(fmt::format("127.0.{}.{}", side, i));
    return ips;
}

// Our agents over real loopback sockets, `range(0)` addresses each, driven
// as the peer driver drives them: every datagram waiting, then the timers of
// an agent whose deadline has come, then sleep until a socket is readable or
// the earliest reported deadline (no cap on the sleep). Wall time until both
// have a nominated pair.
void BM_LoopbackConnect(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        test::PelagoPeer a(1), b(2);
        for (const auto& ip : loopback_ips(1, count)) a.add_host(ip);
        for (const auto& ip : loopback_ips(2, count)) b.add_host(ip);
        // Every candidate is known up front, as libnice's are below.
        test::introduce(a, b);
        if (!test::connect_deadline_driven(a, b, false, 10s)) state.SkipWithError("did not connect");
    }
}
BENCHMARK(BM_LoopbackConnect)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One connect as BM_LoopbackConnect/1 makes it, timed from the sockets'
// making to both peers up; none when it did not connect.
std::optional<double> timed_loopback_connect() {
    const auto start = std::chrono::steady_clock::now();
    test::PelagoPeer a(1), b(2);
    a.add_host("127.0.1.1");
    b.add_host("127.0.2.1");
    test::introduce(a, b);
    if (!test::connect_deadline_driven(a, b, false, 10s)) return std::nullopt;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

constexpr std::string_view kFirstConnectChild = "--first-connect-child=";

// The child of BM_FirstLoopbackConnect: a fresh process, which sets up its
// crypto as the program's start does (when asked), then connects twice and
// prints both times in milliseconds.
int first_connect_child(bool set_up) {
    if (set_up) pelago::dtls::prepare_process_crypto();
    auto first = timed_loopback_connect();
    auto second = timed_loopback_connect();
    if (!first || !second) return 1;
    std::printf("%.6f %.6f\n", *first, *second);
    return 0;
}

// The first connect of each of a row of fresh processes (this program run
// again): a process that has not yet used OpenSSL pays its one-time set-up
// in the first STUN check unless its start did it. `range(0)`: 1 with the
// program's crypto set-up at the start. The time is the first connect's; the
// counters give its worst and a second connect of the same process.
void BM_FirstLoopbackConnect(benchmark::State& state) {
    const bool set_up = state.range(0) != 0;
    const std::string flag = fmt::format("{}{}", kFirstConnectChild, set_up ? 1 : 0);
    std::vector<double> seconds;
    double worst = 0;
    for (auto _ : state) {
        int out[2];
        if (pipe(out) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char self[] = "/proc/self/exe";
        std::string arg = flag;
        char* argv[] = {self, arg.data(), nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string text;
        char buf[128];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        if (spawned == 0) waitpid(pid, &status, 0);
        double first = 0, second = 0;
        if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(text.c_str(), "%lf %lf", &first, &second) != 2) {
            state.SkipWithError("the child did not connect");
            return;
        }
        state.SetIterationTime(first / 1000.0);
        worst = std::max(worst, first);
        seconds.push_back(second);
    }
    std::sort(seconds.begin(), seconds.end());
    state.SetLabel(set_up ? "crypto set up at start" : "nothing set up");
    state.counters["worst_first_ms"] = worst;
    state.counters["second_ms_median"] = seconds.empty() ? 0 : seconds[seconds.size() / 2];
}
BENCHMARK(BM_FirstLoopbackConnect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// libnice against libnice (regular nomination), the same loopback
// addresses, on one main context.
void BM_LibniceLoopbackConnect(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    GMainContext* ctx = g_main_context_new();
    for (auto _ : state) {
        {
            test::NicePeer a(true, loopback_ips(1, count), ctx);
            test::NicePeer b(false, loopback_ips(2, count), ctx);
            auto to_candidates = [](const test::NicePeer& p) {
                std::vector<Candidate> out;
                for (const auto& line : p.candidate_lines()) {
                    if (auto c = pelago::ice::read_candidate_line(line)) out.push_back(*c);
                }
                return out;
            };
            a.set_remote(b.credentials(), to_candidates(b));
            b.set_remote(a.credentials(), to_candidates(a));
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!(a.ready && b.ready) && std::chrono::steady_clock::now() < deadline) {
                g_main_context_iteration(ctx, TRUE);
            }
            if (!(a.ready && b.ready)) state.SkipWithError("libnice did not connect");
        }
    }
    g_main_context_unref(ctx);
}
BENCHMARK(BM_LibniceLoopbackConnect)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]).starts_with(kFirstConnectChild)) {
        return first_connect_child(std::string_view(argv[1]).substr(kFirstConnectChild.size()) == "1");
    }
    // The loopback runs stay in a namespace of their own when the process
    // may make one.
    pelago::ice::test::isolate_network();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
