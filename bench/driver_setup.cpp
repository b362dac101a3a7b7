// The driver set-up's two hot paths against the system's tools on the same
// data in the same run: the installer log watch's `feed_log_bytes` over a
// 64 MiB UTF-16LE verbose log in 4 MiB chunks against
// `iconv -f UTF-16LE -t UTF-8` of that file (aim: at most 1.5 times its
// time), and `stage_file` of the carried package against `cp` followed by
// `sha256sum`.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/src/helper/fakerinput_setup/msi_log/log_watch.hpp"
#include "app/src/helper/fakerinput_setup/package/carried_package.hpp"
#include "app/src/updater/staged_file/staged_file.hpp"
#include "base/log/log.hpp"
#include "base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace msi = halvern::app::fakerinput_setup::msi_log;

// One folder for the whole run, removed as the program ends.
const fs::path& bench_dir() {
    static const halvern::base::testing::TempDir dir("halvern-bench-driver");
    return dir.path();
}

// 64 MiB of verbose-log lines as UTF-16LE with its mark, none of them past
// the consent, written once.
const std::string& utf16_log() {
    static const std::string bytes = [] {
        const std::string line =
            "MSI (s) (B0:44) [10:00:05:123]: Component: C__1234567890ABCDEF; Installed: Absent;   Request: Local;   "
            "Action: Local\r\n";
        std::string out = "\xFF\xFE";
        while (out.size() < 64u * 1024 * 1024) {
            for (char c : line) {
                out += c;
                out += '\0';
            }
        }
        std::ofstream(bench_dir() / "verbose.log", std::ios::binary) << out;
        return out;
    }();
    return bytes;
}

void FeedLogBytes(benchmark::State& state) {
    const std::string& log = utf16_log();
    constexpr std::size_t kChunk = 4 * 1024 * 1024;
    for (auto _ : state) {
        msi::MsiLogWatch watch(bench_dir() / "verbose.log", halvern::base::Instant{});
        for (std::size_t at = 0; at < log.size(); at += kChunk) {
            auto found = watch.feed_log_bytes(std::string_view(log).substr(at, kChunk), false, halvern::base::Instant{});
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(FeedLogBytes)->Unit(benchmark::kMillisecond);

void IconvSameFile(benchmark::State& state) {
    const std::string& log = utf16_log();
    const std::string cmd = "iconv -f UTF-16LE -t UTF-8 " + (bench_dir() / "verbose.log").string() + " > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("iconv failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(IconvSameFile)->Unit(benchmark::kMillisecond);

void StageThePackage(benchmark::State& state) {
    namespace sf = halvern::app::staged_file;
    namespace fi = halvern::app::fakerinput_setup;
    for (auto _ : state) {
        auto staged = sf::stage_file({bench_dir(), "Halvern-FakerInput-", fi::kPackageFileName, fi::carried_package(),
                                      fi::carried_package_sha256(), "FakerInput installer",
                                      "refusing to start Windows Installer"});
        if (!staged) {
            state.SkipWithError("not staged");
            break;
        }
        sf::remove_staged_file(std::move(*staged));
    }
}
BENCHMARK(StageThePackage)->Unit(benchmark::kMicrosecond);

void CopyAndSha256sum(benchmark::State& state) {
    namespace fi = halvern::app::fakerinput_setup;
    const fs::path source = bench_dir() / "package.msi";
    {
        auto bytes = fi::carried_package();
        std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path copy = bench_dir() / "copy.msi";
    const std::string cmd = "cp " + source.string() + " " + copy.string() + " && sha256sum " + copy.string() +
                            " > /dev/null && rm " + copy.string();
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
    }
}
BENCHMARK(CopyAndSha256sum)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    halvern::log::set_filter(halvern::log::Filter(halvern::log::Level::Off));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
