// The manual report's package at the full cap, against the least any
// packer of the same bytes does: one zlib level-6 raw deflate with its
// CRC-32 over every byte the package reads, in the same run.
//
// Two folders: "fit" (4 × 8 MiB system logs, five 2 MiB sessions and a
// 16 MiB recorder text, all of it going in) and "cut" (the same with a
// system.log too large for the room, cut to its end). Counters: `ratio`
// (the package's time over the peer's), and `peak_over_zip` (the heap's
// peak during the packing less the archive's size, in bytes; the target
// is at most 1 MiB).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <string>

#include "app/src/diagnostics/package/report_package.hpp"
#include "app/src/diagnostics/records.hpp"
#include "app/src/diagnostics/zip/testing/texts.hpp"
#include "base/log/log.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

// The heap in use and its peak, counted by the global allocator.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
    if (!p) return;
    auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
               static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace halvern;
namespace pkg = app::diagnostics::package;

// Log lines as the program writes them, numbers varying.
std::string log_text(std::size_t bytes, std::uint64_t seed) {
    std::string out;
    out.reserve(bytes + 200);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
    while (out.size() < bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out += "2026-12-17T17:00:";
        out += std::to_string(10 + x % 50) + "." + std::to_string(100'000 + x % 900'000);
        out += "Z DEBUG halvern_core::agent: pipeline fps=" + std::to_string(x % 61) +
               " rung=720p@30 estimate_kbps=" + std::to_string(x % 9'000) + " queue=" + std::to_string(x % 17) +
               " frame=" + std::to_string(x) + "\n";
    }
    return out;
}

using app::diagnostics::zip::testing::noisy_lines;

struct Folder {
    platform::TempDir dir{"halvern-bench-report"};
    std::string recorder;
    std::string all_bytes;  // what the package reads, for the peer

    explicit Folder(bool cut) {
        auto logs = dir.path() / "logs";
        std::filesystem::create_directories(logs / "sessions");
        auto put = [&](const std::filesystem::path& p, const std::string& text) {
            std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
            all_bytes += text;
        };
        put(logs / "system.log", cut ? noisy_lines(48u << 20, 1, 72) : log_text(8u << 20, 1));
        for (int n = 1; n <= 3; ++n) put(logs / ("system." + std::to_string(n) + ".log"), log_text(8u << 20, 1 + n));
        for (int s = 0; s < 5; ++s) {
            put(logs / "sessions" / ("2026-12-1" + std::to_string(s) + "_10-00-00_s" + std::to_string(s) + ".log"),
                "session log opened session=s" + std::to_string(s) + "\n" + log_text(2u << 20, 10 + s));
        }
        recorder = log_text(16u << 20, 99);
        all_bytes += recorder;
    }

    pkg::PackageRequest request() const {
        pkg::PackageRequest r;
        r.entries = {{"build.json", "{}"}, {"system.json", "{}"}};
        r.logs_dir = dir.path() / "logs";
        r.recorder_text = recorder;
        r.now_ms = 1'797'500'000'000;
        r.cap = app::diagnostics::FULL_CAP;
        return r;
    }
};

double peer_seconds(const std::string& bytes) {
    const auto start = std::chrono::steady_clock::now();
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    deflateEnd(&z);
    auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(out.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReportPackage(benchmark::State& state) {
    log::set_filter(log::Filter(log::Level::Off));
    const bool cut = state.range(0) != 0;
    Folder folder(cut);
    double package_s = 0;
    double peer_s = 0;
    std::int64_t peak_over = std::numeric_limits<std::int64_t>::min();
    std::uint64_t zip_bytes = 0;
    for (auto _ : state) {
        auto request = folder.request();
        const std::int64_t before = g_live.load();
        g_peak.store(before);
        const auto start = std::chrono::steady_clock::now();
        auto packed = pkg::build_report_package(std::move(request));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!packed) {
            state.SkipWithError(packed.error().c_str());
            return;
        }
        zip_bytes = packed->zip.size();
        // The request (with its copy of the recorder's text) is in `before`.
        peak_over = std::max<std::int64_t>(peak_over, g_peak.load() - before - static_cast<std::int64_t>(zip_bytes));
        package_s += took;
        peer_s += peer_seconds(folder.all_bytes);
        state.SetIterationTime(took);
    }
    state.counters["ratio"] = package_s / peer_s;
    state.counters["peak_over_zip"] = static_cast<double>(peak_over);
    state.counters["zip_bytes"] = static_cast<double>(zip_bytes);
    state.counters["read_bytes"] = static_cast<double>(folder.all_bytes.size());
}

}  // namespace

BENCHMARK(BM_ReportPackage)->ArgName("cut")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
