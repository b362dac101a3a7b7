#pragma once
// The update loop's record, `UpdateLoop`, owned by the update task for its
// whole life, and what its steps reach outside it (`TaskNeighbours`: the
// clock, the blocking pool, the fetch and the download, the window, the exe
// swap, the exit), so that tests drive every step on a manual runtime with
// fakes of exactly those calls.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/src/ground/main_thread/errands.hpp"
#include "app/src/updater/fetch/download.hpp"
#include "app/src/updater/fetch/manifest_fetch.hpp"
#include "app/src/updater/handle.hpp"
#include "app/src/updater/services/updater.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "app/src/updater/status.hpp"
#include "app/src/updater/version/semver.hpp"
#include "base/error.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/timers.hpp"
#include "base/thread.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::base::rt {
class BlockingPool;
}

namespace halvern::app::updater::task {

using fetch::CheckAnswer;
using fetch::DownloadedUpdate;
using fetch::DownloadError;
using fetch::UpdateOffer;
using version::SemVer;

inline constexpr std::chrono::seconds kTick{5};
inline constexpr std::chrono::seconds kCheckEvery{21'600};
inline constexpr std::chrono::seconds kCheckAfterFailure{3'600};
inline constexpr std::chrono::seconds kRejectedKeep{86'400};
inline constexpr std::size_t kRejectedMax = 8;


// The version last held back, with its retry time.
struct HeldBack {
    SemVer version;
    VersionRetry retry;
};

// The manifest entries whose download was rejected, oldest first.
struct RejectedEntry {
    std::string entry;
    base::Instant at{};
};
class RejectedEntries {
public:
    explicit RejectedEntries(base::Duration keep = kRejectedKeep) : keep_(keep) {}
    void forget_expired(base::Instant now);
    void remember(const std::string& entry, base::Instant now);
    [[nodiscard]] const RejectedEntry* find(const std::string& entry) const;
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    [[nodiscard]] base::Duration keep() const { return keep_; }

private:
    base::Duration keep_;
    std::deque<RejectedEntry> entries_;
};

// The apply decision: go ahead, or why it waits.
struct GoAhead {
    friend bool operator==(const GoAhead&, const GoAhead&) = default;
};
using ApplyDecision = std::variant<GoAhead, DeferReason>;

// The answer of the window errand: none when it gave none.
using WindowAnswer = std::optional<main_thread::Visibility>;

using FetchManifest = std::function<base::rt::Awaitable<std::expected<CheckAnswer, std::string>>(
    const fetch::FetchContext&, const SemVer&)>;
using DownloadUpdate = std::function<base::rt::Awaitable<std::expected<DownloadedUpdate, DownloadError>>(
    const fetch::FetchSettings&, const UpdateOffer&, const std::string& key_text, const std::vector<fetch::Url>&,
    const fetch::ProgressSink&)>;

struct TaskNeighbours {
    base::rt::Timers* timers = &base::rt::system_timers();
    base::rt::BlockingPool* blocking = nullptr;
    std::function<std::uint64_t()> wall_ms;  // Unix ms now, 0 before 1970
    // Which of two ready branches the loop looks at first: 0 or 1.
    std::function<std::size_t()> pick;
    FetchManifest fetch_manifest;
    DownloadUpdate download_update;
    // Sends one status to every window ("update-status").
    std::function<void(const UpdateStatus&)> emit;
    std::shared_ptr<setup::services::ExeSwap> swap;
    std::function<bool()> watchdog_running;
    std::function<base::Result<std::filesystem::path>()> exe_path;
    std::function<base::rt::Awaitable<WindowAnswer>()> window_visible;
    std::function<void()> record_exit;
    // Starts the unnamed exit timer and the named goodbye thread.
    base::ThreadStarter start_thread;
    std::function<void()> exit_timer;
    std::function<void(core::agent::AgentControl)> goodbye;
    std::function<void()> exit_now;  // asks the shell to exit with code 0
};

struct UpdateLoop {
    explicit UpdateLoop(base::rt::Receiver<UpdateRequest> from_window) : requests(std::move(from_window)) {}

    // fetch settings: the manifest's context, the update key, the agent
    fetch::FetchContext fetch;
    std::string key_text;
    std::shared_ptr<core::agent::AgentControl> control;

    std::optional<HeldBack> held_back;
    std::filesystem::path updates_dir;
    RejectedEntries rejected;
    std::optional<UpdateOffer> found;
    std::optional<DownloadedUpdate> downloaded;
    base::Instant next_check_at{};
    SemVer current_version;
    std::shared_ptr<SharedUpdateStatus> status;
    base::rt::Receiver<UpdateRequest> requests;
    bool owner_asked = false;
    std::optional<ApplyDecision> last_decision;

    TaskNeighbours with;

    [[nodiscard]] base::rt::Timers& timers() const { return *with.timers; }
    [[nodiscard]] base::Instant now() const { return with.timers->now(); }
};

// The task's body; ends when the request channel closes.
[[nodiscard]] base::rt::Awaitable<void> run_update_loop(UpdateLoop loop);

// The steps, each awaited inside the loop's turn.
[[nodiscard]] base::rt::Awaitable<void> run_update_check(UpdateLoop& loop, bool owner);
// The offer is taken by reference (and moved from at once): a by-value
// aggregate argument in a co_await expression is destroyed twice by g++ 12.
[[nodiscard]] base::rt::Awaitable<void> check_and_download(UpdateLoop& loop, UpdateOffer&& given);
[[nodiscard]] base::rt::Awaitable<void> decide_apply(UpdateLoop& loop);
[[nodiscard]] base::rt::Awaitable<void> install_update(UpdateLoop& loop);

}  // namespace halvern::app::updater::task
