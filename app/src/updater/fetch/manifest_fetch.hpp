#pragma once
// The network half of one update check: the manifest asked for over each
// way to the service in turn (the way the shared server entry prefers
// first), the first manifest that arrives read and judged, and either a
// failure text or a `CheckAnswer` handed back. The way that answered is
// kept in the manifest's way cell, so that the executable is asked for on
// that way first. Nothing is written to disk here.
//
// Per way: a whole-manifest limit (`total_timeout`) raced against the
// request, the address rule on the address and on every redirect, 65,536
// bytes at most both announced and read (judged before a chunk is copied),
// a test manifest refused, the field rules in their order. A 204 answer,
// nothing newer or an offer ends the check; anything else fails the way and
// the next is asked.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/updater/fetch/manifest.hpp"
#include "app/src/updater/fetch/settings.hpp"
#include "app/src/updater/fetch/url.hpp"
#include "app/src/updater/version/semver.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"
#include "core/state/config/server_entry.hpp"

namespace halvern::app::updater::fetch {

using core::entry::Way;

// The cap on a manifest, announced and read.
inline constexpr std::size_t kManifestCap = 65'536;

// The way by which the last manifest came: primary, ru or none.
class ManifestWayCell {
public:
    [[nodiscard]] std::optional<Way> get() const {
        std::lock_guard lock(mutex_);
        return way_;
    }
    void set(std::optional<Way> way) {
        std::lock_guard lock(mutex_);
        way_ = way;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Way> way_;
};

// What the fetch steps read of the update loop's record.
struct FetchContext {
    // The manifest address (the default, or the one HALVERN_UPDATE_ENDPOINT
    // put in its place).
    std::string manifest_address;
    // The update key text; the fetch only looks whether it is blank.
    std::string key_text;
    std::string user_agent;
    // For the order of the ways; none: the primary way first.
    std::shared_ptr<const core::entry::ServerEntry> server_entry;
    std::shared_ptr<ManifestWayCell> manifest_way = std::make_shared<ManifestWayCell>();
    FetchSettings settings = fixed_fetch_settings();
    // The runtime's timers for the whole-manifest limit; none: the system's.
    base::rt::Timers* timers = nullptr;
};

struct CheckAnswer {
    // The offer when the manifest's version is newer than this build's.
    std::optional<UpdateOffer> newer;
    // The version the manifest named, newer or not; none after a 204.
    std::optional<version::SemVer> latest;
};

// The manifest's address rule, also applied to every redirect target of a
// manifest request: with `allow_local_http` an http or https address on
// this machine passes; otherwise the service host rule judges it, its
// refusal as "the manifest's address {}: {}".
[[nodiscard]] std::optional<std::string> check_manifest_address(const Url& url, const FetchSettings& settings);

// One check. Awaited by the check step on the update task.
[[nodiscard]] base::rt::Awaitable<std::expected<CheckAnswer, std::string>> fetch_manifest(
    const FetchContext& context, const version::SemVer& current);

}  // namespace halvern::app::updater::fetch
