#pragma once
// The update task on the manual runtime and clock, with fakes of exactly
// the calls the steps make outside the loop: the manifest fetch, the
// download, the window's events, the exe swap, the exit. Blocking work runs
// on the runtime's real pool, in a real temporary updates folder.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/updater/handover.hpp"
#include "app/src/updater/maintenance/maintenance.hpp"
#include "app/src/updater/state/last_check.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "app/src/updater/task/loop_record.hpp"
#include "app/src/updater/task/status_steps.hpp"
#include "app/src/updater/task/tests/run_all.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/server_hosts.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater::task::testing {

namespace rt = base::rt;
using namespace std::chrono_literals;

using FetchResult = std::expected<CheckAnswer, std::string>;
using DownloadResult = std::expected<DownloadedUpdate, DownloadError>;

inline SemVer v(const std::string& text) { return *version::parse_semver(text); }

inline UpdateOffer offer(const std::string& version, const std::string& entry = std::string(64, 'e')) {
    UpdateOffer o;
    o.version_text = version;
    o.url = *fetch::parse_url(fmt::format("https://{}/download/Halvern-{}.exe", core::production_host(), version));
    o.signature = "sig";
    o.entry = entry;
    return o;
}

inline CheckAnswer newer(const std::string& version, const std::string& entry = std::string(64, 'e')) {
    return CheckAnswer{offer(version, entry), v(version)};
}

inline DownloadedUpdate downloaded(const std::string& version) {
    return DownloadedUpdate{{1, 2, 3}, std::string(64, 'a'), v(version)};
}

class FakeSwap final : public setup::services::ExeSwap {
public:
    setup::services::SwapOutcome swap_exe(setup::services::SwapRequest request) override {
        std::lock_guard lock(mutex);
        calls += 1;
        held_maintenance = maintenance::maintenance_is_running();
        mark_set = apply_in_progress();
        hidden = request.hidden;
        from = request.from;
        to = request.to;
        timeout = request.watchdog_timeout;
        if (panics) throw std::runtime_error("the swap fell over");
        auto out = answer;
        if (give_back) out.update = std::move(request.update);
        return out;
    }
    std::mutex mutex;
    int calls = 0;
    bool held_maintenance = false;
    bool mark_set = false;
    bool hidden = false;
    std::string from, to;
    std::chrono::seconds timeout{};
    bool panics = false;
    bool give_back = false;
    setup::services::SwapOutcome answer{setup::services::SwapOutcome::HandedOver{77}, std::nullopt};
};

struct Rig {
    log::ScopedCapture logs;
    rt::ManualRuntime sim;
    platform::TempDir dir;
    core::agent::NewAgent agent = core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{});
    std::shared_ptr<core::agent::AgentControl> control = std::make_shared<core::agent::AgentControl>(agent.control);
    std::shared_ptr<SharedUpdateStatus> status = std::make_shared<SharedUpdateStatus>();
    std::optional<rt::Sender<UpdateRequest>> tx;
    std::optional<UpdateLoop> loop;

    std::deque<FetchResult> fetches;
    int fetched = 0;
    std::deque<DownloadResult> downloads;
    int downloading = 0;
    std::vector<std::string> last_urls;
    // Progress reports each download makes before it answers.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    // When set, the download waits for it.
    std::optional<rt::OneshotReceiver<int>> download_gate;
    std::vector<UpdateStatus> emitted;
    std::shared_ptr<FakeSwap> swap = std::make_shared<FakeSwap>();
    std::atomic<int> exit_records{0};
    std::vector<std::string> threads_started;
    bool goodbye_start_fails = false;
    int exits_now = 0;
    std::optional<main_thread::Visibility> window = true;
    bool exe_known = true;
    bool watchdog = false;
    std::uint64_t wall = 1'700'000'000'000;

    Rig() {
        maintenance::release_maintenance();
        end_apply_without_handover(false);
        set_connected(true);
        auto [t, r] = rt::unbounded_channel<UpdateRequest>();
        tx = t;
        loop.emplace(std::move(r));
        UpdateLoop& l = *loop;
        l.control = control;
        l.updates_dir = dir.path();
        l.current_version = v("0.1.0");
        l.status = status;
        l.key_text = "key";
        l.next_check_at = sim.timers().now() + 7s;
        auto& w = l.with;
        w.timers = &sim.timers();
        w.blocking = &sim.blocking();
        w.wall_ms = [this] { return wall; };
        w.pick = [] { return std::size_t{0}; };
        w.fetch_manifest = [this](const fetch::FetchContext&, const SemVer&) -> rt::Awaitable<FetchResult> {
            fetched += 1;
            if (fetches.empty()) co_return std::unexpected(std::string("no answer scripted"));
            auto next = std::move(fetches.front());
            fetches.pop_front();
            co_return next;
        };
        w.download_update = [this](const fetch::FetchSettings&, const UpdateOffer&, const std::string&,
                                   const std::vector<fetch::Url>& urls,
                                   const fetch::ProgressSink& sink) -> rt::Awaitable<DownloadResult> {
            downloading += 1;
            last_urls.clear();
            for (const auto& u : urls) last_urls.push_back(u.href());
            for (auto [received, total] : progress) sink(received, total);
            if (download_gate) {
                (void)co_await download_gate->recv();
                download_gate.reset();
            }
            if (downloads.empty()) co_return std::unexpected(DownloadError{DownloadError::Kind::Failed, "none scripted"});
            auto next = std::move(downloads.front());
            downloads.pop_front();
            co_return next;
        };
        w.emit = [this](const UpdateStatus& s) { emitted.push_back(s); };
        w.swap = swap;
        w.watchdog_running = [this] { return watchdog; };
        w.exe_path = [this]() -> base::Result<std::filesystem::path> {
            if (!exe_known) return std::unexpected(base::Error("no /proc"));
            return std::filesystem::path("/opt/halvern/halvern_app");
        };
        w.window_visible = [this]() -> rt::Awaitable<WindowAnswer> { co_return window; };
        w.record_exit = [this] { exit_records += 1; };
        w.start_thread = [this](std::string name, std::function<void()>) -> base::Result<void> {
            threads_started.push_back(std::move(name));
            if (goodbye_start_fails && threads_started.back().size() > 1) {
                threads_started.pop_back();
                return std::unexpected(base::Error("no threads"));
            }
            return {};
        };
        w.exit_timer = [] {};
        w.goodbye = [](core::agent::AgentControl) {};
        w.exit_now = [this] { exits_now += 1; };
    }

    void set_auto(bool on) {
        std::lock_guard lock(control->settings->mutex);
        control->settings->settings.config.auto_update = on;
    }
    void set_connected(bool on) {
        std::lock_guard lock(control->status->mutex);
        control->status->status.connected = on;
    }
    void set_sessions(std::size_t n) {
        std::lock_guard lock(control->status->mutex);
        control->status->status.live_sessions.resize(n);
    }
    void set_phase(UpdatePhase p) {
        std::lock_guard lock(status->mutex);
        status->record.phase = std::move(p);
    }
    UpdatePhase phase() const { return status->phase(); }
    std::uint64_t seq() const { return status->copy().seq; }

    // Runs until nothing is left to do, blocking work included.
    void settle() { updater::testing::run_all(sim); }
    // Runs one step to its end.
    void step(rt::Awaitable<void> body) {
        auto handle = sim.spawn("step", std::move(body));
        settle();
        auto end = handle.try_join();
        ASSERT_TRUE(end.has_value()) << "the step is still waiting";
        ASSERT_TRUE(end->has_value()) << end->error().display();
    }
    std::size_t count(std::string_view message) { return logs->count(message); }
};

}  // namespace halvern::app::updater::task::testing
