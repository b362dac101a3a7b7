// What logging a line costs the thread that logs it, through the program's
// file layer (the router and its writer thread, with one live session)
// against a plain buffered-file logger (one mutex, a 64 KiB stdio buffer):
// four producers, 200-byte lines of a system target.
//
// - Stalled: a disk that falls behind, a second at a time: the peer's file
//   is a FIFO whose reader pauses so; the router's file layer never writes
//   a log into a FIFO (not a file of its own), so its files' writes wait
//   out the same pauses behind the file system it is given. The figure is
//   each producer's p99 per line (`p99_us`); the router's lines that could
//   not wait are counted (`lost`).
// - Not stalled: both write to regular files; items per second are lines.
//
// And one thread's log calls through the whole road (`HLOG_INFO`, the
// front, the file layer, the router's queue, `halvern-log-writer` and
// `system.log` rotated at 8 MiB with 3 kept) beside spdlog's asynchronous
// logger as its users set it up (`spdlog::create_async` with a rotating
// file sink of the same size and count, its default pattern, queue and
// overflow policy), both with 189-byte lines; ours twice, with the call
// site's message given as `log::format` and as a `fmt::format` string
// (argument 0 and 2; spdlog is 1):
//
// - LogCallBurst: 150,000 calls back to back. Counters: the calls' p50,
//   p99 and worst in nanoseconds, the lines a second from the first call
//   until the last line is in the files (our `Flush` answered; spdlog's
//   thread pool joined), the writer's CPU a line (the process's less the
//   caller's) and the lines lost.
// - LogCallPaced: 40,000 calls at 20,000 a second, the same counters.
//
// `caller_preempted` counts the calling thread's involuntary switches in
// the round: on a busy machine the usual cause of a worst call of
// milliseconds, for either logger. `worst_unpreempted_ns` is the worst call
// with no switch of the caller in it, and `writer_migrations` counts the
// writer thread's moves between the two cores.
//
// Argument 3 times the same round around a call that only spins for as
// long as a logger's usual call: the floor this machine sets in that run,
// as its interrupts and its host take the core now and then from any
// thread.
//
// Run them pinned to two cores (taskset -c A,B; the caller stays on A for
// each round, the writer may use both) with
// --benchmark_filter=LogCall --benchmark_repetitions=3
// --benchmark_enable_random_interleaving=true.
// Two switches in the environment take the scheduler out of the figures,
// for both loggers alike: HALVERN_BENCH_WRITER_APART=1 keeps the process's
// other threads (the writer) off the caller's core for the round, and
// HALVERN_BENCH_CALLER_RT=1 runs the caller at real-time priority, so that
// no other thread of the machine switches it out (it needs the right to).
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/src/logs/log_route/file_layer.hpp"
#include "app/src/logs/log_route/router.hpp"
#include "app/src/logs/log_route/session_files.hpp"
#include "app/src/logs/log_route/flush.hpp"
#include "app/src/logs/log_route/teardown.hpp"
#include "base/log/log.hpp"
#include "base/log/stderr_sink.hpp"
#include "platform/testing/forwarding_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lr = halvern::app::log_route;
namespace hlog = halvern::log;
using Clock = std::chrono::steady_clock;

constexpr int kProducers = 4;
constexpr int kLinesEach = 100'000;

// A line of the system target that formats to 200 bytes with its line feed.
hlog::Record line_record() {
    hlog::Record r;
    r.level = hlog::Level::Info;
    r.target = "halvern_app_lib::system";
    r.thread = "bench";
    r.wall_unix_ms = 1'700'000'000'000;
    r.message = "bench: ";
    const std::size_t bare = hlog::format_line(r).size() + 1;
    if (bare < 200) r.message.append(200 - bare, 'x');
    return r;
}

// The far end of a FIFO: stops reading for a second, then reads for a
// second, until told to end; then reads to the end.
class StalledReader {
public:
    explicit StalledReader(fs::path path) : path_(std::move(path)) {
        ::mkfifo(path_.c_str(), 0600);
        thread_ = std::thread([this] { run(); });
    }
    ~StalledReader() {
        done_.store(true);
        thread_.join();
    }

private:
    void run() {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::vector<char> buf(1 << 16);
        bool reading = false;  // a stall first, so that every run meets one
        auto phase_end = Clock::now() + std::chrono::seconds(1);
        for (;;) {
            if (Clock::now() >= phase_end) {
                reading = !reading;
                phase_end = Clock::now() + std::chrono::seconds(1);
            }
            if (!reading && !done_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                if (done_.load() && (p.revents & POLLHUP)) break;
                continue;
            }
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n == 0 && done_.load()) break;
            if (n < 0 && errno != EINTR && errno != EAGAIN) break;
        }
        ::close(fd);
    }

    fs::path path_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The same pauses for the router, behind its file system: a write waits
// while a pause lasts, until told to end.
class StalledDiskFiles final : public halvern::platform::ForwardingFiles {
public:
    // Never destroyed: the router's writer may outlive a run.
    static StalledDiskFiles& one() {
        static auto* disk = new StalledDiskFiles();
        return *disk;
    }
    void restart() {
        start_ns_.store(Clock::now().time_since_epoch().count());
        done_.store(false);
    }
    halvern::platform::FileResult<std::unique_ptr<halvern::platform::WritableFile>> create(
        const fs::path& p, halvern::platform::CreateMode mode) override {
        auto file = ForwardingFiles::create(p, mode);
        if (!file) return file;
        return std::make_unique<Stalled>(std::move(*file), *this);
    }
    void end() { done_.store(true); }

private:
    class Stalled final : public halvern::platform::ForwardingFile {
    public:
        Stalled(std::unique_ptr<halvern::platform::WritableFile> inner, StalledDiskFiles& disk)
            : ForwardingFile(std::move(inner)), disk_(disk) {}
        halvern::platform::FileResult<void> write(std::span<const std::uint8_t> bytes) override {
            disk_.wait_out_a_pause();
            return ForwardingFile::write(bytes);
        }
        halvern::platform::FileResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
            disk_.wait_out_a_pause();
            return ForwardingFile::write_some(bytes);
        }

    private:
        StalledDiskFiles& disk_;
    };
    // A pause first, so that every run meets one.
    void wait_out_a_pause() {
        while (!done_.load()) {
            const auto since = Clock::now() - Clock::time_point(Clock::duration(start_ns_.load()));
            if (std::chrono::duration_cast<std::chrono::seconds>(since).count() % 2 == 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::atomic<Clock::rep> start_ns_{0};
    std::atomic<bool> done_{true};
};

// The peer: one mutex over a stdio stream with a 64 KiB buffer.
class BufferedFileLogger {
public:
    explicit BufferedFileLogger(const fs::path& path) {
        file_ = std::fopen(path.c_str(), "a");
        if (file_) std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
    }
    ~BufferedFileLogger() {
        if (file_) std::fclose(file_);
    }
    void write(const hlog::Record& record) {
        std::string line = hlog::format_line(record);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        if (file_) std::fwrite(line.data(), 1, line.size(), file_);
    }

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

// The program's file layer over a router whose writer runs, with one live
// session whose lines go to its own file.
struct RoutedFiles {
    RoutedFiles(const fs::path& logs, std::uint64_t max_bytes, bool stalled) {
        lr::RouterSettings settings;
        settings.build = "bench";
        settings.housekeeping = false;
        settings.system_log_max_bytes = max_bytes;
        lr::RouterEnvironment env;
        env.logs_dir = [logs] { return halvern::base::Result<fs::path>(logs); };
        if (stalled) {
            StalledDiskFiles::one().restart();
            env.files = &StalledDiskFiles::one();
        }
        router = std::make_shared<lr::RouterShared>(settings, std::move(env));
        (void)lr::log_router(router);
        lr::set_session_log(*router, "debug", true);
        lr::session_log_accepted(*router, "0f8fad5b-d9cb-469f-a165-70867728950e", 12345);
        lr::session_log_started(*router, "0f8fad5b-d9cb-469f-a165-70867728950e");
        sink = std::make_unique<lr::FileLayerSink>(router, hlog::Filter(hlog::Level::Debug));
    }
    ~RoutedFiles() {
        StalledDiskFiles::one().end();
        lr::teardown_router(*router, "bench");
    }
    std::uint64_t lost() {
        std::lock_guard lock(router->state_mutex);
        return router->state.system_counters->lost.load();
    }

    std::shared_ptr<lr::RouterShared> router;
    std::unique_ptr<lr::FileLayerSink> sink;
};

struct Shared {
    std::unique_ptr<halvern::platform::TempDir> dir;
    std::unique_ptr<StalledReader> reader;
    std::unique_ptr<RoutedFiles> routed;
    std::unique_ptr<BufferedFileLogger> plain;
};
Shared g_shared;

double p99_us(std::vector<double>& ns) {
    if (ns.empty()) return 0;
    std::sort(ns.begin(), ns.end());
    return ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
}

template <class Write>
void produce(benchmark::State& state, Write write) {
    const hlog::Record record = line_record();
    std::vector<double> latencies;
    latencies.reserve(kLinesEach);
    for (auto _ : state) {
        auto start = Clock::now();
        write(record);
        latencies.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    state.counters["p99_us"] = benchmark::Counter(p99_us(latencies), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}

void setup(benchmark::State& state, bool stalled, bool routed) {
    if (state.thread_index() != 0) return;
    ::signal(SIGPIPE, SIG_IGN);
    hlog::set_filter(hlog::Filter(hlog::Level::Off));
    g_shared.dir = std::make_unique<halvern::platform::TempDir>("halvern-bench-logs");
    const fs::path logs = g_shared.dir->path() / "logs";
    fs::create_directories(logs);
    const fs::path file = routed ? logs / "system.log" : g_shared.dir->path() / "plain.log";
    if (routed) {
        // Stalled, no rotation, as the peer's FIFO has none.
        g_shared.routed = std::make_unique<RoutedFiles>(logs, stalled ? (1ull << 62) : 8'388'608, stalled);
    } else {
        if (stalled) g_shared.reader = std::make_unique<StalledReader>(file);
        g_shared.plain = std::make_unique<BufferedFileLogger>(file);
    }
}

void teardown(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    if (g_shared.routed) {
        // Lines offered a second count the dropped ones too; what reached
        // the file is what compares with the buffered logger's lines.
        const double lost = static_cast<double>(g_shared.routed->lost());
        state.counters["lost"] = lost;
        state.counters["kept_per_second"] = benchmark::Counter(
            static_cast<double>(kProducers) * kLinesEach - lost, benchmark::Counter::kIsRate);
    }
    g_shared.routed.reset();
    g_shared.plain.reset();
    g_shared.reader.reset();
    g_shared.dir.reset();
}

void BM_RouterStalledDisk(benchmark::State& state) {
    setup(state, true, true);
    produce(state, [](const hlog::Record& r) { g_shared.routed->sink->write(r); });
    teardown(state);
}
void BM_BufferedFileStalledDisk(benchmark::State& state) {
    setup(state, true, false);
    produce(state, [](const hlog::Record& r) { g_shared.plain->write(r); });
    teardown(state);
}
void BM_RouterLines(benchmark::State& state) {
    setup(state, false, true);
    produce(state, [](const hlog::Record& r) { g_shared.routed->sink->write(r); });
    teardown(state);
}
void BM_BufferedFileLines(benchmark::State& state) {
    setup(state, false, false);
    produce(state, [](const hlog::Record& r) { g_shared.plain->write(r); });
    teardown(state);
}

BENCHMARK(BM_RouterStalledDisk)->Threads(kProducers)->Iterations(kLinesEach)->UseRealTime();
BENCHMARK(BM_BufferedFileStalledDisk)->Threads(kProducers)->Iterations(kLinesEach)->UseRealTime();
BENCHMARK(BM_RouterLines)->Threads(kProducers)->Iterations(kLinesEach)->UseRealTime();
BENCHMARK(BM_BufferedFileLines)->Threads(kProducers)->Iterations(kLinesEach)->UseRealTime();

// --- one thread's calls against spdlog --------------------------------------

constexpr std::size_t kLineBytes = 189;
constexpr std::uint64_t kSystemLogBytes = 8'388'608;
constexpr std::size_t kRotationsKept = 3;
constexpr std::string_view kCallTarget = "halvern_app_lib::system";

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}
double process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The padding that brings a line of `bare` bytes to kLineBytes.
std::string pad_to_line(std::size_t bare) { return std::string(bare < kLineBytes ? kLineBytes - bare : 0, 'x'); }

// One round of calls: `calls` lines, back to back or one every `every`.
struct Round {
    std::size_t calls = 0;
    std::optional<std::chrono::nanoseconds> every;
};

struct RoundFigures {
    std::vector<double> call_ns;
    double drained_s = 0;
    double writer_cpu_ns = 0;
    double lost = 0;
    double preempted = 0;
    // The worst call during which the caller was not switched out (a call
    // past kSlowCallNs is looked at: whether the caller's switches grew since
    // the last such call), and the other threads' moves between cores.
    double worst_unpreempted_ns = 0;
    double others_migrations = 0;
};

constexpr double kSlowCallNs = 20'000;

// The process's threads other than this one (the writer: ours, or
// spdlog's pool thread), as their /proc/self/task folders.
std::vector<fs::path> other_threads() {
    const std::string self = std::to_string(::gettid());
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        if (task.path().filename() != self) found.push_back(task.path());
    }
    return found;
}

// The moves between cores of the other threads.
double others_migrations() {
    double total = 0;
    for (const auto& task : other_threads()) {
        std::FILE* f = std::fopen((task / "sched").c_str(), "r");
        if (f == nullptr) continue;
        char text[256];
        while (std::fgets(text, sizeof text, f) != nullptr) {
            long long n = 0;
            if (std::sscanf(text, "se.nr_migrations : %lld", &n) == 1) total += static_cast<double>(n);
        }
        std::fclose(f);
    }
    return total;
}

long involuntary_switches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

// Keeps the calling thread on the first core it may run on, for a round:
// the two cores the benchmark is given need not be alike (one's sibling may
// be busy), and whichever the caller happened to land on would otherwise
// decide a round's figures. The writer keeps both, unless the switches
// above put it on the other and the caller at real-time priority.
class OnFirstCore {
public:
    OnFirstCore() {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ::sched_setaffinity(0, sizeof one, &one);
        // The threads that exist now: the logger under test made its writer
        // before the round.
        if (std::getenv("HALVERN_BENCH_WRITER_APART") != nullptr) {
            cpu_set_t rest = before_;
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &one)) CPU_CLR(cpu, &rest);
            }
            for (const auto& task : other_threads()) {
                const pid_t tid = static_cast<pid_t>(std::stol(task.filename().string()));
                ::sched_setaffinity(tid, sizeof rest, &rest);
                others_.push_back(tid);
            }
        }
        if (std::getenv("HALVERN_BENCH_CALLER_RT") != nullptr) {
            sched_param rt{};
            rt.sched_priority = 1;
            real_time_ = ::sched_setscheduler(0, SCHED_FIFO, &rt) == 0;
        }
    }
    ~OnFirstCore() {
        if (real_time_) {
            sched_param normal{};
            ::sched_setscheduler(0, SCHED_OTHER, &normal);
        }
        for (pid_t tid : others_) ::sched_setaffinity(tid, sizeof before_, &before_);
        ::sched_setaffinity(0, sizeof before_, &before_);
    }
    OnFirstCore(const OnFirstCore&) = delete;
    OnFirstCore& operator=(const OnFirstCore&) = delete;

private:
    cpu_set_t before_{};
    std::vector<pid_t> others_;
    bool real_time_ = false;
};

// Times each `call(i)`; `drain()` returns once every line is in the files.
template <class Call, class Drain>
RoundFigures run_round(const Round& round, Call call, Drain drain) {
    OnFirstCore pinned;
    RoundFigures f;
    f.call_ns.reserve(round.calls);
    // Sleeps end when asked, not up to 50 µs later.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    const long switches_before = involuntary_switches();
    long switches_seen = switches_before;
    const double migrations_before = others_migrations();
    const double cpu_before = process_cpu_ns();
    const double caller_before = thread_cpu_ns();
    const auto start = Clock::now();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (std::size_t i = 0; i < round.calls; ++i) {
        if (round.every) {
            next.tv_nsec += round.every->count();
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        const auto before = Clock::now();
        call(i);
        const double took = std::chrono::duration<double, std::nano>(Clock::now() - before).count();
        f.call_ns.push_back(took);
        bool unpreempted = true;
        if (took > kSlowCallNs) {
            const long now_switches = involuntary_switches();
            unpreempted = now_switches == switches_seen;
            switches_seen = now_switches;
        }
        if (unpreempted) f.worst_unpreempted_ns = std::max(f.worst_unpreempted_ns, took);
    }
    f.others_migrations = others_migrations() - migrations_before;
    const double caller_cpu = thread_cpu_ns() - caller_before;
    f.preempted = static_cast<double>(involuntary_switches() - switches_before);
    f.lost = drain();
    f.drained_s = std::chrono::duration<double>(Clock::now() - start).count();
    f.writer_cpu_ns = process_cpu_ns() - cpu_before - caller_cpu;
    return f;
}

void report(benchmark::State& state, RoundFigures& f, std::size_t calls) {
    auto& ns = f.call_ns;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns.empty() ? 0 : ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * ns.size()))]; };
    state.counters["p50_ns"] = at(0.5);
    state.counters["p99_ns"] = at(0.99);
    state.counters["worst_ns"] = ns.empty() ? 0 : ns.back();
    state.counters["lines_per_s"] = f.drained_s > 0 ? static_cast<double>(calls) / f.drained_s : 0;
    state.counters["writer_cpu_ns_per_line"] = f.writer_cpu_ns / static_cast<double>(calls);
    state.counters["lost"] = f.lost;
    state.counters["caller_preempted"] = f.preempted;
    state.counters["worst_unpreempted_ns"] = f.worst_unpreempted_ns;
    state.counters["writer_migrations"] = f.others_migrations;
    state.SetIterationTime(f.drained_s);
}

// The call site gives its message as `log::format` (formatted into the
// thread's kept record) or, as older call sites do, as a `fmt::format`
// string of its own.
enum class CallSite { LogFormat, FmtString };

// The program's road: the front with the file layer as its one sink, the
// router and its writer in a fresh logs folder.
void ours(benchmark::State& state, const Round& round, CallSite site) {
    hlog::set_filter(hlog::Filter(hlog::Level::Off));
    for (auto _ : state) {
        halvern::platform::TempDir dir("halvern-bench-log-call");
        const fs::path logs = dir.path() / "logs";
        lr::RouterSettings settings;
        settings.build = "bench";
        settings.housekeeping = false;
        settings.system_log_max_bytes = kSystemLogBytes;
        settings.system_log_rotations = kRotationsKept;
        lr::RouterEnvironment env;
        env.logs_dir = [logs] { return halvern::base::Result<fs::path>(logs); };
        auto router = std::make_shared<lr::RouterShared>(settings, std::move(env));
        (void)lr::log_router(router);
        auto sink = std::make_shared<lr::FileLayerSink>(router, hlog::Filter(hlog::Level::Info));
        hlog::clear_sinks();
        hlog::add_sink(sink);
        hlog::set_filter(hlog::Filter(hlog::Level::Info));
        // The line as the file has it: time, level, target, message, field.
        hlog::Record probe;
        probe.level = hlog::Level::Info;
        probe.target = std::string(kCallTarget);
        probe.message = fmt::format("bench: line {:06} ", 0);
        probe.fields.emplace_back("n", 0);
        const std::string pad = pad_to_line(hlog::format_line(probe).size() + 1);
        auto f = run_round(
            round,
            [&](std::size_t i) {
                if (site == CallSite::LogFormat) {
                    HLOG_INFO(kCallTarget, hlog::format("bench: line {:06} {}", i, pad), {"n", i});
                } else {
                    HLOG_INFO(kCallTarget, fmt::format("bench: line {:06} {}", i, pad), {"n", i});
                }
            },
            [&] {
                (void)lr::flush_log_files(*router, std::chrono::seconds(60));
                std::lock_guard lock(router->state_mutex);
                return static_cast<double>(router->state.system_counters->lost.load());
            });
        hlog::set_filter(hlog::Filter(hlog::Level::Off));
        hlog::clear_sinks();
        lr::teardown_router(*router, "bench");
        report(state, f, round.calls);
    }
    state.SetLabel(site == CallSite::LogFormat ? "halvern" : "halvern fmt::format");
}

// spdlog's asynchronous logger as its users make it, over a rotating file
// sink in a fresh folder.
void peer(benchmark::State& state, const Round& round) {
    for (auto _ : state) {
        halvern::platform::TempDir dir("halvern-bench-log-call");
        spdlog::init_thread_pool(spdlog::details::default_async_q_size, 1);
        auto logger = spdlog::create_async<spdlog::sinks::rotating_file_sink_mt>(
            "bench", (dir.path() / "system.log").string(), kSystemLogBytes, kRotationsKept);
        // "[2026-03-01 09:15:02.123] [bench] [info] " before the message.
        const std::size_t head = std::string_view("[2026-03-01 09:15:02.123] [bench] [info] ").size();
        const std::string pad = pad_to_line(head + fmt::format("bench: line {:06}  n={}", 0, 0).size() + 1);
        auto f = run_round(
            round, [&](std::size_t i) { logger->info("bench: line {:06} {} n={}", i, pad, i); },
            [&] {
                const double lost = static_cast<double>(spdlog::thread_pool()->overrun_counter());
                // The pool's thread ends once it has written what is queued.
                logger.reset();
                spdlog::shutdown();
                return lost;
            });
        report(state, f, round.calls);
    }
    state.SetLabel("spdlog");
}

const Round kBurst{150'000, std::nullopt};
const Round kPaced{40'000, std::chrono::microseconds(50)};

// The machine's own floor: the same round timed around a call that only
// spins for 250 ns, about a logger's usual call, so that the round lasts
// about as long as a logger's. Its worst is what the core's interrupts and
// the host take from any thread in such a round, which no logger's worst
// call can be below.
void machine_floor(benchmark::State& state, const Round& round) {
    constexpr auto kSpin = std::chrono::nanoseconds(250);
    for (auto _ : state) {
        auto f = run_round(
            round,
            [&](std::size_t) {
                const auto from = Clock::now();
                while (Clock::now() - from < kSpin) {
                }
            },
            [] { return 0.0; });
        report(state, f, round.calls);
    }
    state.SetLabel("floor");
}

// 0: ours, 1: spdlog, 2: ours with a `fmt::format` string at the call site,
// 3: the floor.
void log_call(benchmark::State& state, const Round& round) {
    switch (state.range(0)) {
        case 0: ours(state, round, CallSite::LogFormat); break;
        case 1: peer(state, round); break;
        case 2: ours(state, round, CallSite::FmtString); break;
        default: machine_floor(state, round); break;
    }
}
void BM_LogCallBurst(benchmark::State& state) { log_call(state, kBurst); }
void BM_LogCallPaced(benchmark::State& state) { log_call(state, kPaced); }
BENCHMARK(BM_LogCallBurst)->DenseRange(0, 3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogCallPaced)->DenseRange(0, 3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
