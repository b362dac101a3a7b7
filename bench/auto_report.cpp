// What the automatic report's cleaning and packing cost.
//
// - Filter: the line filter over 5 MB of log-shaped lines (a tenth of them
//   key lines, some with account paths) against a plain memchr line split
//   that copies every line, over the same bytes; the aim is at most 2x.
// - Pack: a worst-case package (system.log, its older file and a session
//   file at their full budgets, 5.5 MB read, filtered and deflated) against
//   zlib's raw deflate of the same bytes at the package's level; the aim is
//   at most 1.3x.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/src/diagnostics/auto/line_filter.hpp"
#include "app/src/diagnostics/auto/package.hpp"
#include "app/src/logs/log_file/log_time.hpp"
#include "base/log/log.hpp"
#include "base/testing/temp_dir.hpp"

namespace {

namespace ar = halvern::app::diagnostics::auto_reports;
constexpr std::uint64_t kNowMs = 1'772'359'200'000;

std::string log_lines(std::size_t bytes, std::uint64_t from_ms) {
    std::string out;
    out.reserve(bytes + 256);
    for (std::uint64_t i = 0; out.size() < bytes; ++i) {
        const auto stamp = *halvern::app::log_file::rfc3339_utc_us(static_cast<std::int64_t>(from_ms + i) * 1000);
        if (i % 10 == 3) {
            out += stamp + " DEBUG halvern_input::key_names: key down KeyA code=30\n";
        } else if (i % 17 == 5) {
            out += stamp + " INFO halvern_app_lib::game_helper: game helper: launch C:\\Users\\pcowner\\Games\\x.exe\n";
        } else {
            out += stamp + " INFO halvern_core::session: session s-" + std::to_string(i % 97) +
                   ": sent frame bytes=" + std::to_string(i * 31 % 100000) + " rtt_ms=" + std::to_string(i % 300) +
                   "\n";
        }
    }
    return out;
}

const std::string& five_mb() {
    static const std::string text = log_lines(5'000'000, kNowMs - 600'000);
    return text;
}

void BM_FilterPieceLines(benchmark::State& state) {
    const std::string& text = five_mb();
    for (auto _ : state) {
        auto f = ar::filter_piece_lines(text, 0, ar::kNoUpperBound);
        benchmark::DoNotOptimize(f.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FilterPieceLines)->Unit(benchmark::kMillisecond);

void BM_MemchrLineCopy(benchmark::State& state) {
    const std::string& text = five_mb();
    for (auto _ : state) {
        std::string out;
        out.reserve(text.size());
        std::size_t at = 0;
        while (at < text.size()) {
            const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
            const std::size_t end =
                lf == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
            out.append(text, at, end - at);
            at = end;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemchrLineCopy)->Unit(benchmark::kMillisecond);

struct Tree {
    halvern::base::testing::TempDir scratch{"halvern-bench-auto"};
    std::filesystem::path logs = scratch.path();
    std::string all;  // every byte the packer reads
    Tree() {
        std::filesystem::create_directories(logs / "sessions");
        const std::string system = log_lines(3'145'728, kNowMs - 900'000);
        const std::string older = log_lines(1'000'000, kNowMs - 1'500'000);
        std::string session = "2026-03-01T09:40:00Z INFO halvern_app_lib::session: session log opened "
                              "session=\"0f8e2c1a-1111-4222-8333-444455556666\"\n";
        session += log_lines(2'097'152, kNowMs - 800'000);
        std::ofstream(logs / "system.log", std::ios::binary) << system;
        std::ofstream(logs / "system.1.log", std::ios::binary) << older;
        std::ofstream(logs / "sessions" / "2026-03-01_09-40-00_0f8e2c1a.log", std::ios::binary) << session;
        all = system + session;
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_PackAutoReport(benchmark::State& state) {
    halvern::log::set_filter(halvern::log::Filter::parse("off").value_or(halvern::log::Filter{}));
    Tree& t = tree();
    for (auto _ : state) {
        halvern::app::diagnostics::AutoPackageRequest r;
        r.entries = {{"build.json", "{}"}};
        r.logs_dir = t.logs;
        r.failed_session = "0f8e2c1a-1111-4222-8333-444455556666";
        r.now_ms = kNowMs;
        r.event_ms = kNowMs;
        r.cap = 200'000;
        auto packed = ar::pack_auto_report(std::move(r));
        benchmark::DoNotOptimize(packed);
    }
}
BENCHMARK(BM_PackAutoReport)->Unit(benchmark::kMillisecond);

void BM_RawDeflateSameBytes(benchmark::State& state) {
    const std::string& bytes = tree().all;
    std::string out(compressBound(static_cast<uLong>(bytes.size())), '\0');
    for (auto _ : state) {
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(bytes.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        benchmark::DoNotOptimize(z.total_out);
        deflateEnd(&z);
    }
}
BENCHMARK(BM_RawDeflateSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
