// The updater's two heavy steps on a release at the ceiling (256 MiB):
// - the release signature check (BLAKE2b-512 for the prehashed Ed25519
//   signature, then SHA-256) next to OpenSSL's own BLAKE2b-512 plus SHA-256
//   of the same buffer;
// - the download from the stand-in update server on loopback next to
//   Debian's `curl` program fetching the same address to /dev/null, with
//   the process's peak resident memory over the download.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/src/updater/fetch/download.hpp"
#include "app/src/updater/fetch/signature.hpp"
#include "app/src/updater/fetch/tests/test_signer.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "core/state/config/server_hosts.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tools/devbackend/update_server.hpp"

namespace {

namespace fetch = halvern::app::updater::fetch;
namespace rt = halvern::base::rt;

constexpr std::uint64_t kSize = 268'435'456;
const std::string kPath = "/download/Halvern-1.4.0.exe";

struct Release {
    fetch::testing::TestSigner signer;
    std::vector<std::uint8_t> bytes = halvern::devbackend::generated_bytes(kSize);
    std::string signature = signer.signature_text(bytes, fetch::testing::release_comment("1.4.0"));
    std::string sha256 = fetch::sha256_hex(bytes.data(), bytes.size());
};
Release& release() {
    static Release r;
    return r;
}

void BM_VerifyUpdateSignature(benchmark::State& state) {
    Release& r = release();
    std::vector<std::uint8_t> bytes = std::move(r.bytes);
    for (auto _ : state) {
        auto verified =
            fetch::verify_update_signature(std::move(bytes), r.signature, r.signer.key_text(), "1.4.0", r.sha256, kSize);
        if (!verified) {
            state.SkipWithError(verified.error().c_str());
            return;
        }
        bytes = std::move(verified->bytes);  // back for the next round; never copied
    }
    r.bytes = std::move(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_OpenSslBlake2bPlusSha256(benchmark::State& state) {
    const Release& r = release();
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(r.bytes.data(), r.bytes.size(), digest, &n, EVP_blake2b512(), nullptr);
        benchmark::DoNotOptimize(digest);
        EVP_Digest(r.bytes.data(), r.bytes.size(), digest, &n, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The stand-in server with the release at its address, and the settings
// that reach it.
struct Server {
    Server() {
        halvern::devbackend::UpdateAnswer answer;
        answer.generated = kSize;
        server.set(kPath, answer);
        ca_file = (dir.path() / "ca.pem").string();
        std::ofstream(ca_file) << server.ca_pem();
        host = std::string(halvern::core::production_host());
        settings.transport.extra_ca_file = ca_file;
        settings.transport.connect_to = {fmt::format("{}:443:127.0.0.1:{}", host, server.port())};
    }
    halvern::platform::TempDir dir;
    halvern::devbackend::UpdateServer server;
    std::string ca_file;
    std::string host;
    fetch::FetchSettings settings;
};
Server& stand() {
    static Server s;
    return s;
}

std::uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::string(key).size(), nullptr, 10);
    }
    return 0;
}

// The transfer as the updater makes it; the check is left out here (the
// benchmark above measures it), so the bytes are handed back at once.
void BM_DownloadUpdate(benchmark::State& state) {
    Server& s = stand();
    Release& r = release();
    fetch::UpdateOffer offer;
    offer.version_text = "1.4.0";
    offer.url = fetch::parse_url("https://" + s.host + kPath).value();
    offer.signature = r.signature;
    offer.integrity = fetch::ExeIntegrity{r.sha256, kSize};
    offer.user_agent = "Halvern/1.3.0 (bench)";
    const std::vector<fetch::Url> addresses = {offer.url};
    fetch::DownloadRun run([](fetch::SignatureCheckInput input) -> rt::Awaitable<halvern::base::Result<fetch::SignatureVerdict>> {
        co_return fetch::SignatureVerdict(fetch::VerifiedBytes{std::move(input.bytes), input.sha256});
    });
    const std::string key = r.signer.key_text();
    // The release itself is not needed any more: keep it out of the peak.
    r.bytes = {};
    r.bytes.shrink_to_fit();
    const fetch::ProgressSink sink = [](std::uint64_t, std::optional<std::uint64_t>) {};
    std::uint64_t peak_kib = 0;
    std::uint64_t base_kib = 0;
    std::uint64_t growth_kib = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        base_kib = status_kib("VmRSS:");
        auto done = rt::block_on(fetch::download_update(s.settings, offer, key, addresses, sink, run));
        if (!done) {
            state.SkipWithError(done.error().display().c_str());
            return;
        }
        const std::uint64_t peak = status_kib("VmHWM:");
        peak_kib = std::max(peak_kib, peak);
        growth_kib = std::max(growth_kib, peak > base_kib ? peak - base_kib : 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["before_MiB"] = static_cast<double>(base_kib) / 1024.0;
    state.counters["growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

void BM_CurlProgramToDevNull(benchmark::State& state) {
    Server& s = stand();
    const std::string command =
        fmt::format("curl -s -f --cacert {} --connect-to {}:443:127.0.0.1:{} -o /dev/null https://{}{}", s.ca_file,
                    s.host, s.server.port(), s.host, kPath);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(BM_VerifyUpdateSignature)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenSslBlake2bPlusSha256)->Unit(benchmark::kMillisecond)->Iterations(5);
// Wall time for both: curl's work is done in another process.
BENCHMARK(BM_DownloadUpdate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlProgramToDevNull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The log filtered to warnings: lines are not what is measured.
int main(int argc, char** argv) {
    halvern::log::set_filter(halvern::log::Filter(halvern::log::Level::Warn));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
