#pragma once
// The download of a newer release's executable: refused before any request
// when the offer cannot be checked (a version that is not SemVer, no update
// key, no usable checksum or size, a size above the ceiling, an address that
// is not https, a signature that is not minisign's or not by the update
// key); then the addresses in the order given, the next one only after a
// transfer failure; the body read into one buffer reserved once, never past
// the manifest's size; progress on every chunk; and the bytes handed to the
// signature check as one job on the blocking pool. Nothing is written to
// disk.
//
// Every failure says what was learnt about the offered bytes: `Rejected`
// (the offer or its bytes refused; the caller remembers the entry),
// `NotAccepted` (nothing learnt: a short body, or a check that did not
// finish), `Failed` (no address delivered the body).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/src/updater/fetch/manifest.hpp"
#include "app/src/updater/fetch/settings.hpp"
#include "app/src/updater/fetch/signature.hpp"
#include "app/src/updater/fetch/url.hpp"
#include "app/src/updater/version/semver.hpp"
#include "base/error.hpp"
#include "base/runtime/async_fwd.hpp"

namespace halvern::base::rt {
class BlockingPool;
}

namespace halvern::app::updater::fetch {

struct DownloadedUpdate {
    std::vector<std::uint8_t> bytes;  // the executable exactly as received
    std::string sha256;               // 64 lower-case hex digits
    version::SemVer version;
};

struct DownloadError {
    enum class Kind { Failed, Rejected, NotAccepted };
    Kind kind = Kind::Failed;
    std::string text;

    // "download failed: {}", "download rejected: {}", "download not accepted: {}".
    [[nodiscard]] std::string display() const;
};

// Progress of one attempt: bytes received so far and the announced length.
using ProgressSink = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// What the signature check job is handed; the bytes are moved in.
struct SignatureCheckInput {
    SignatureCheckInput() = default;
    std::vector<std::uint8_t> bytes;
    std::string signature;
    std::string key_text;
    std::string version_text;
    std::string sha256;
    std::uint64_t size = 0;
};
using SignatureVerdict = std::expected<VerifiedBytes, std::string>;
// Runs the check as one job and awaits it; an error when the job did not
// finish normally (it panicked or was cancelled).
using CheckJob = std::function<base::rt::Awaitable<base::Result<SignatureVerdict>>(SignatureCheckInput)>;

// `verify_update_signature` on the runtime's blocking pool.
[[nodiscard]] CheckJob check_on_blocking_pool(base::rt::BlockingPool& pool);

struct DownloadRun {
    DownloadRun() = default;
    explicit DownloadRun(CheckJob c) : check(std::move(c)) {}
    CheckJob check;
    // The total limit of one address's exchange.
    std::chrono::milliseconds total_timeout = kDownloadTotalTimeout;
};

// "https", or "http" on this machine with `allow_local_http`; else "the
// exe's address {} is not https" (with " (plain http to this machine is for
// tests only)" for http on this machine).
[[nodiscard]] std::optional<std::string> check_exe_address(const Url& url, const FetchSettings& settings);

// Awaited by the download decision on the update task. The arguments are
// borrowed for the call.
[[nodiscard]] base::rt::Awaitable<std::expected<DownloadedUpdate, DownloadError>> download_update(
    const FetchSettings& settings, const UpdateOffer& offer, const std::string& key_text,
    const std::vector<Url>& addresses, const ProgressSink& progress, const DownloadRun& run);

}  // namespace halvern::app::updater::fetch
