#include <fmt/format.h>

#include "app/src/updater/log_target.hpp"
#include "app/src/updater/task/blocking.hpp"
#include "app/src/updater/task/loop_record.hpp"
#include "app/src/updater/task/status_steps.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/interval.hpp"
#include "base/runtime/select.hpp"

namespace halvern::app::updater::task {

namespace {

struct Tick {};
struct Request {
    UpdateRequest request;
};
struct Closed {};
using LoopInput = std::variant<Tick, Request, Closed>;

base::rt::Awaitable<void> handle_apply_now(UpdateLoop& loop) {
    loop.owner_asked = true;
    if (!loop.rejected.empty()) {
        std::size_t forgotten = loop.rejected.size();
        loop.rejected.clear();
        HLOG_INFO(kTaskTarget,
                  "updates: the owner asked to install; rejected manifest entries forgotten, they may be downloaded again",
                  {"forgotten", forgotten});
    }
    std::optional<std::string> failed_version;
    {
        UpdatePhase shown = loop.status->phase();
        if (const auto* p = std::get_if<phase::DownloadFailed>(&shown)) failed_version = p->version;
        if (const auto* p = std::get_if<phase::Blocked>(&shown)) failed_version = p->version;
    }
    if (failed_version) {
        // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
        auto work = [dir = loop.updates_dir, version = *failed_version] { return forget_failed_version(dir, version); };
        auto cleared =
            co_await run_update_blocking(*loop.with.blocking, loop.timers(), "forget a failure in state.json", std::move(work));
        if (!cleared) HLOG_WARN(kTaskTarget, fmt::format("updates: failure record not cleared: {}", cleared.error()));
        loop.held_back.reset();
    }
    if (loop.downloaded) {
        HLOG_INFO(kTaskTarget, "updates: the owner asked to install now",
                  {"version", version::version_text(loop.downloaded->version)});
        co_await decide_apply(loop);
    } else if (loop.found) {
        HLOG_INFO(kTaskTarget, "updates: the owner asked to install now; downloading",
                  {"version", loop.found->version_text});
        UpdateOffer offer = std::move(*loop.found);
        loop.found.reset();
        co_await check_and_download(loop, std::move(offer));
    } else {
        HLOG_INFO(kTaskTarget, "updates: the owner asked to install now; checking first");
        co_await run_update_check(loop, true);
    }
}

base::rt::Awaitable<void> handle_request(UpdateLoop& loop, const UpdateRequest& request) {
    HLOG_DEBUG(kTaskTarget, "updates: request from the window", {"request", request_text(request)});
    if (std::holds_alternative<request::Check>(request)) {
        if (loop.downloaded) {
            HLOG_INFO(kTaskTarget,
                      "updates: «Проверить» with an update downloaded: no new check; looking whether it may be installed now",
                      {"version", version::version_text(loop.downloaded->version)});
            co_await decide_apply(loop);
        } else {
            co_await run_update_check(loop, true);
        }
    } else if (const auto* changed = std::get_if<request::AutoChanged>(&request)) {
        if (changed->enabled) {
            if (loop.found) {
                HLOG_INFO(kTaskTarget, "updates: automatic updates on; downloading the version found",
                          {"version", loop.found->version_text});
                UpdateOffer offer = std::move(*loop.found);
                loop.found.reset();
                co_await check_and_download(loop, std::move(offer));
            } else if (loop.downloaded) {
                HLOG_DEBUG(kTaskTarget, "updates: automatic updates on; looking at the downloaded update");
                co_await decide_apply(loop);
            }
        } else if (loop.downloaded) {
            HLOG_INFO(kTaskTarget,
                      "updates: automatic updates off; the downloaded version waits for «Установить» unless it was pressed",
                      {"version", version::version_text(loop.downloaded->version)}, {"owner_asked", loop.owner_asked});
            co_await decide_apply(loop);
        }
    } else {
        co_await handle_apply_now(loop);
    }
}

}  // namespace

base::rt::Awaitable<void> run_update_loop(UpdateLoop loop) {
    base::rt::Interval tick(loop.timers(), kTick, loop.now());
    for (;;) {
        std::size_t first = loop.with.pick ? loop.with.pick() % 2 : 0;
        LoopInput input = co_await base::rt::select_from<LoopInput>(
            first, base::rt::on(tick, [](base::Instant) -> LoopInput { return Tick{}; }),
            base::rt::on(loop.requests, [](std::optional<UpdateRequest> r) -> LoopInput {
                if (!r) return Closed{};
                return Request{std::move(*r)};
            }));
        if (std::holds_alternative<Closed>(input)) {
            HLOG_DEBUG(kTaskTarget, "updates: command channel closed; the loop stops");
            co_return;
        }
        if (auto* r = std::get_if<Request>(&input)) {
            co_await handle_request(loop, r->request);
            continue;
        }
        // A late tick is followed by the next one a full period after it.
        tick.reset();
        if (loop.now() >= loop.next_check_at) co_await run_update_check(loop, false);
        if (loop.downloaded) co_await decide_apply(loop);
    }
}

}  // namespace halvern::app::updater::task
