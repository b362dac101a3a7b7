// What logging a line costs the thread that logs it, through the program's
// file layer (the router and its writer thread, with one live session)
// against a plain buffered-file logger (one mutex, a 64 KiB stdio buffer):
// four producers, 200-byte lines of a system target.
//
// - Stalled: `system.log` (and the peer's file) is a FIFO whose reader
//   pauses a second at a time, as a disk that falls behind. The figure is
//   each producer's p99 per line (`p99_us`); the router's lines that could
//   not wait are counted (`lost`).
// - Not stalled: both write to regular files; items per second are lines.
#include <benchmark/benchmark.h>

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
#include <thread>
#include <vector>

#include "app/src/logs/log_route/file_layer.hpp"
#include "app/src/logs/log_route/router.hpp"
#include "app/src/logs/log_route/session_files.hpp"
#include "app/src/logs/log_route/teardown.hpp"
#include "base/log/log.hpp"
#include "base/log/stderr_sink.hpp"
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
    explicit RoutedFiles(const fs::path& logs, std::uint64_t max_bytes) {
        lr::RouterSettings settings;
        settings.build = "bench";
        settings.housekeeping = false;
        settings.system_log_max_bytes = max_bytes;
        lr::RouterEnvironment env;
        env.logs_dir = [logs] { return halvern::base::Result<fs::path>(logs); };
        router = std::make_shared<lr::RouterShared>(settings, std::move(env));
        (void)lr::log_router(router);
        lr::set_session_log(*router, "debug", true);
        lr::session_log_accepted(*router, "0f8fad5b-d9cb-469f-a165-70867728950e", 12345);
        lr::session_log_started(*router, "0f8fad5b-d9cb-469f-a165-70867728950e");
        sink = std::make_unique<lr::FileLayerSink>(router, hlog::Filter(hlog::Level::Debug));
    }
    ~RoutedFiles() { lr::teardown_router(*router, "bench"); }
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
    if (stalled) g_shared.reader = std::make_unique<StalledReader>(file);
    if (routed) {
        // No rotation: the FIFO stays where the file is.
        g_shared.routed = std::make_unique<RoutedFiles>(logs, stalled ? (1ull << 62) : 8'388'608);
    } else {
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

}  // namespace

BENCHMARK_MAIN();
