#include <algorithm>

#include <fmt/format.h>

#include "app/src/updater/log_target.hpp"
#include "app/src/updater/task/blocking.hpp"
#include "app/src/updater/task/loop_record.hpp"
#include "app/src/updater/task/status_steps.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "core/state/config/server_entry.hpp"

namespace halvern::app::updater::task {

void RejectedEntries::forget_expired(base::Instant now) {
    std::size_t before = entries_.size();
    std::erase_if(entries_, [&](const RejectedEntry& e) {
        base::Duration age = e.at > now ? base::Duration::zero() : now - e.at;
        return age >= keep_;
    });
    std::size_t expired = before - entries_.size();
    if (expired > 0) {
        HLOG_DEBUG(kTaskTarget, "updates: rejected manifest entries past their time forgotten", {"expired", expired},
                   {"kept", entries_.size()},
                   {"for_s", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(keep_).count())});
    }
}

void RejectedEntries::remember(const std::string& entry, base::Instant now) {
    std::erase_if(entries_, [&](const RejectedEntry& e) { return e.entry == entry; });
    entries_.push_back(RejectedEntry{entry, now});
    while (entries_.size() > kRejectedMax) {
        HLOG_DEBUG(kTaskTarget, "updates: oldest rejected manifest entry forgotten, room for a new one",
                   {"entry", entries_.front().entry.substr(0, 12)}, {"keep", kRejectedMax});
        entries_.pop_front();
    }
}

const RejectedEntry* RejectedEntries::find(const std::string& entry) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const RejectedEntry& e) { return e.entry == entry; });
    return it == entries_.end() ? nullptr : &*it;
}

namespace {

// The exe's addresses, the way the manifest came first.
std::vector<fetch::Url> exe_addresses(const UpdateLoop& loop, const UpdateOffer& offer) {
    // "primary", "ru", or none
    const bool came_ru = loop.fetch.manifest_way && loop.fetch.manifest_way->get() == core::entry::Way::Ru;
    const bool came_primary = loop.fetch.manifest_way && loop.fetch.manifest_way->get() == core::entry::Way::Primary;
    std::optional<fetch::Url> alternative;
    if (auto text = core::entry::ru_entry_url(offer.url.href())) {
        if (auto parsed = fetch::parse_url(*text)) alternative = std::move(*parsed);
    }
    std::vector<fetch::Url> urls;
    if (alternative && came_ru) {
        urls = {*alternative, offer.url};
    } else if (alternative) {
        urls = {offer.url, *alternative};
    } else {
        urls = {offer.url};
    }
    std::string joined;
    for (const auto& u : urls) {
        if (!joined.empty()) joined += ' ';
        joined += u.href();
    }
    HLOG_DEBUG(kTaskTarget, "update: the exe's addresses, the manifest's way first",
               {"manifest_from", came_ru ? "ru" : came_primary ? "primary" : "-"}, {"urls", joined});
    return urls;
}

}  // namespace

base::rt::Awaitable<void> check_and_download(UpdateLoop& loop, UpdateOffer&& given) {
    UpdateOffer offer = std::move(given);
    auto parsed = version::parse_semver(offer.version_text);
    if (!parsed) {
        // Offers are made from parsed versions; a text that does not read is refused like a bad entry.
        HLOG_ERROR(kTaskTarget, fmt::format("update: the offer's version {} is not SemVer; not installed", offer.version_text));
        loop.found = std::move(offer);
        co_return;
    }
    const SemVer v = *parsed;
    const std::string vt = version::version_text(v);

    // 1. the failure record
    auto read = [dir = loop.updates_dir] { return read_update_state_or_empty(dir); };
    UpdateState state = co_await run_update_blocking(*loop.with.blocking, loop.timers(), "read state.json", std::move(read));
    if (auto f = state.failures.find(offer.version_text); f != state.failures.end()) {
        VersionRetry when =
            failed_version_retry(state, offer.version_text, loop.with.wall_ms ? loop.with.wall_ms() : base::unix_ms_now());
        if (when.kind != VersionRetry::Kind::Now) {
            // 2. the hold
            if (!(loop.held_back && loop.held_back->version == v && loop.held_back->retry == when)) {
                HLOG_INFO(kTaskTarget, "updates: this version failed before; not retried yet («Повторить» retries it now)",
                          {"version", vt}, {"retry", version_retry_text(when)}, {"strikes", f->second.strikes},
                          {"reason", f->second.reason});
                loop.held_back = HeldBack{v, when};
            }
            loop.downloaded.reset();
            loop.found = std::move(offer);
            (void)set_update_status(loop, phase::Blocked{vt}, "this version failed before and is not retried yet");
            co_return;
        }
    }

    // 3. a copy downloaded before
    if (loop.downloaded) {
        if (loop.downloaded->version != v) {
            HLOG_INFO(kTaskTarget, "updates: a newer version replaces the one downloaded",
                      {"downloaded", version::version_text(loop.downloaded->version)}, {"newer", vt});
            loop.downloaded.reset();
        } else {
            HLOG_DEBUG(kTaskTarget, "updates: already downloaded; looking whether it may be installed", {"version", vt});
            co_await decide_apply(loop);
            co_return;
        }
    }

    // 4. automatic updates
    if (!(loop.control && read_auto_update(*loop.control)) && !loop.owner_asked) {
        HLOG_INFO(kTaskTarget, "updates: automatic updates are off; offered, not downloaded", {"version", vt});
        loop.found = std::move(offer);
        (void)set_update_status(loop, phase::Available{vt}, "automatic updates are off: offered with «Установить»");
        co_return;
    }

    // 5. rejected entries
    base::Instant now = loop.now();
    loop.rejected.forget_expired(now);
    if (const RejectedEntry* r = loop.rejected.find(offer.entry)) {
        auto ago = r->at > now ? base::Duration::zero() : now - r->at;
        HLOG_WARN(kTaskTarget,
                  "updates: this manifest entry's download was rejected before; not downloaded again until the manifest "
                  "changes («Повторить» downloads it now)",
                  {"version", vt}, {"entry", offer.entry},
                  {"rejected_min_ago", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::minutes>(ago).count())},
                  {"forgotten_after_h", 24});
        loop.found = std::move(offer);
        (void)set_update_status(loop, phase::DownloadFailed{vt}, "the same manifest entry was rejected before");
        co_return;
    }
    HLOG_DEBUG(kTaskTarget, "updates: this manifest entry was not rejected before; downloading", {"version", vt},
               {"entry", offer.entry}, {"rejected_kept", loop.rejected.size()});
    (void)set_update_status(loop, phase::Downloading{vt},
                            loop.owner_asked ? "the owner asked to install: downloading" : "a newer version: downloading");

    // 6. the addresses
    std::vector<fetch::Url> urls = exe_addresses(loop, offer);

    // 7. the download
    ProgressThrottle throttle;
    fetch::ProgressSink sink = [&loop, &throttle](std::uint64_t received, std::optional<std::uint64_t> total) {
        send_download_progress(loop, throttle, received, total);
    };
    auto got = co_await loop.with.download_update(loop.fetch.settings, offer, loop.key_text, urls, sink);
    HLOG_DEBUG(kTaskTarget, "updates: download over; progress updates sent to the window", {"sent", throttle.sent},
               {"ok", got.has_value()});

    // 8. the outcome
    if (got) {
        loop.found.reset();
        loop.downloaded = std::move(*got);
        loop.last_decision.reset();
        co_await decide_apply(loop);
        co_return;
    }
    const DownloadError& e = got.error();
    switch (e.kind) {
        case DownloadError::Kind::Failed:
            HLOG_WARN(kTaskTarget, fmt::format("update: {}; retried at the next check", e.display()), {"version", vt});
            HLOG_DEBUG(kTaskTarget, "updates: a transfer failure is not remembered against the entry", {"version", vt},
                       {"entry", offer.entry});
            break;
        case DownloadError::Kind::Rejected:
            HLOG_ERROR(kTaskTarget, fmt::format("update: {}; not installed", e.display()), {"version", vt});
            loop.rejected.remember(offer.entry, loop.now());
            HLOG_INFO(kTaskTarget,
                      "updates: rejected manifest entry remembered; not downloaded again until the manifest changes",
                      {"version", vt}, {"entry", offer.entry}, {"kept", loop.rejected.size()}, {"for_h", 24});
            break;
        case DownloadError::Kind::NotAccepted:
            HLOG_WARN(kTaskTarget, fmt::format("update: {}; not installed", e.display()), {"version", vt});
            HLOG_INFO(kTaskTarget,
                      "updates: not remembered against the manifest entry: nothing was learnt about its bytes (a short "
                      "body or a check that did not finish); retried at the next check",
                      {"version", vt}, {"entry", offer.entry});
            break;
    }
    loop.found = std::move(offer);
    (void)set_update_status(loop, phase::DownloadFailed{vt}, "the download failed");
}

}  // namespace halvern::app::updater::task
