// The apply side's file work against the same work by the system's tools,
// in one run: hashing a 256 MiB file (`hash_open_file` against
// `sha256sum`), swapping a 128 MiB executable (`swap_exe`, the watchdog's
// start answered at once, against two `cp` and four `sha256sum`; the time
// in its flushes counted apart), and a record write with its flushes. The
// files are made under TMPDIR: run it on a disk and on a tmpfs.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/src/updater/apply/swap.hpp"
#include "app/src/updater/staged_file/staged_file.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "platform/files.hpp"
#include "platform/testing/forwarding_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halvern;

void fill_file(const fs::path& path, std::size_t bytes, char seed) {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, seed);
    for (std::size_t i = 0; i < bytes / block.size(); ++i) {
        block[0] = static_cast<char>(i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

int run(std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

struct Files {
    platform::TempDir dir;
    fs::path big = dir.path() / "big.bin";
    Files(std::size_t bytes) { fill_file(big, bytes, 'x'); }
};

void BM_HashOpenFile256MiB(benchmark::State& state) {
    static Files f(256u << 20);
    for (auto _ : state) benchmark::DoNotOptimize(app::staged_file::hash_open_file(f.big));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (256 << 20));
}
BENCHMARK(BM_HashOpenFile256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum256MiB(benchmark::State& state) {
    static Files f(256u << 20);
    for (auto _ : state) run({"sha256sum", f.big.string()});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (256 << 20));
}
BENCHMARK(BM_Sha256sum256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

struct SwapFiles {
    platform::TempDir dir;
    fs::path exe = dir.path() / "bin" / "halvern";
    fs::path updates = dir.path() / "updates";
    std::vector<std::uint8_t> package;
    std::string package_sha;
    base::rt::ManualRuntime sim;
    core::agent::NewAgent agent = core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{});
    SwapFiles() {
        fs::create_directories(exe.parent_path());
        fs::create_directories(updates);
        fill_file(dir.path() / "new.bin", 128u << 20, 'n');
        std::ifstream in(dir.path() / "new.bin", std::ios::binary);
        package.assign(std::istreambuf_iterator<char>(in), {});
        package_sha = app::staged_file::hash_open_file(dir.path() / "new.bin")->sha256;
    }
};

// The machine's files, with the time spent in flushes (a file's data, a
// folder) counted, and in the backup's copy (with its own flush).
class TimedFlushes final : public platform::ForwardingFiles {
public:
    std::chrono::nanoseconds flushing{};
    std::chrono::nanoseconds copying{};

    // The machine's own copy (the backup): its flush inside is not seen here.
    platform::FileResult<void> copy_file(const fs::path& a, const fs::path& b) override {
        return timed(copying, [&] { return ForwardingFiles::copy_file(a, b); });
    }
    platform::FileResult<std::unique_ptr<platform::WritableFile>> create(const fs::path& p,
                                                                         platform::CreateMode mode) override {
        auto file = ForwardingFiles::create(p, mode);
        if (!file) return std::unexpected(file.error());
        return std::unique_ptr<platform::WritableFile>(std::make_unique<File>(*this, std::move(*file)));
    }
    platform::FileResult<void> flush_folder(const fs::path& d) override {
        return timed(flushing, [&] { return ForwardingFiles::flush_folder(d); });
    }

private:
    template <class F>
    static platform::FileResult<void> timed(std::chrono::nanoseconds& into, F f) {
        const auto start = std::chrono::steady_clock::now();
        auto r = f();
        into += std::chrono::steady_clock::now() - start;
        return r;
    }
    class File final : public platform::ForwardingFile {
    public:
        File(TimedFlushes& owner, std::unique_ptr<platform::WritableFile> inner)
            : ForwardingFile(std::move(inner)), owner_(owner) {}
        platform::FileResult<void> flush() override {
            return timed(owner_.flushing, [&] { return ForwardingFile::flush(); });
        }

    private:
        TimedFlushes& owner_;
    };
};

void BM_SwapExe128MiB(benchmark::State& state) {
    static SwapFiles f;
    TimedFlushes timed;
    app::updater::SwapDeps deps = app::updater::default_swap_deps();
    deps.restore.io.files = &timed;
    deps.start_watchdog = [](const fs::path&, const app::updater::WatchdogArgs&, const fs::path&)
        -> std::expected<std::uint32_t, std::string> { return 1u; };
    for (auto _ : state) {
        state.PauseTiming();
        fill_file(f.exe, 128u << 20, 'o');  // each round starts from an old exe and no backup
        fs::remove_all(f.updates / "previous");
        // The downloaded bytes are the task's, in memory before the swap.
        app::updater::fetch::DownloadedUpdate update;
        update.bytes = f.package;
        update.sha256 = f.package_sha;
        state.ResumeTiming();
        benchmark::DoNotOptimize(app::updater::swap_exe(
            app::setup::services::SwapRequest{std::move(update), f.exe, f.updates, "1.0.0", "1.1.0", false,
                                              std::chrono::seconds(180), f.agent.control},
            deps));
    }
    auto per_round = [&](std::chrono::nanoseconds t) {
        return benchmark::Counter(std::chrono::duration<double, std::milli>(t).count() /
                                  static_cast<double>(state.iterations()));
    };
    state.counters["flush_ms"] = per_round(timed.flushing);
    state.counters["backup_copy_ms"] = per_round(timed.copying);
}
BENCHMARK(BM_SwapExe128MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file work by the tools: two copies (the backup, the new file over
// the exe) and four hashes (the exe, the backup, the staged copy, the
// swapped exe).
void BM_CpAndSha256sum128MiB(benchmark::State& state) {
    static SwapFiles f;
    const fs::path backup = f.dir.path() / "backup.bin";
    for (auto _ : state) {
        state.PauseTiming();
        fill_file(f.exe, 128u << 20, 'o');
        fs::remove(backup);
        state.ResumeTiming();
        run({"sha256sum", f.exe.string()});
        run({"cp", f.exe.string(), backup.string()});
        run({"sha256sum", backup.string()});
        run({"sha256sum", (f.dir.path() / "new.bin").string()});
        run({"cp", (f.dir.path() / "new.bin").string(), f.exe.string()});
        run({"sha256sum", f.exe.string()});
    }
}
BENCHMARK(BM_CpAndSha256sum128MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteUpdatesFile(benchmark::State& state) {
    platform::TempDir dir;
    app::updater::UpdateState s;
    s.attempt = app::updater::Attempt{"1.0.0", "1.1.0", "/opt/h/halvern", "/u/previous/Halvern-1.0.0.exe",
                                      std::string(64, 'A'), std::string(64, 'B'), 1};
    s.failures["0.9.0"] = app::updater::Failure{1, 1, "hung", false};
    for (auto _ : state) benchmark::DoNotOptimize(app::updater::write_update_state(dir.path(), s));
}
BENCHMARK(BM_WriteUpdatesFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
