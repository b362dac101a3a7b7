#include "app/src/owner/tray_status/link.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log/log.hpp"

namespace halvern::app::tray_status {

namespace {

constexpr std::string_view kLinkTarget = "halvern_app_lib::tray_status";

// Whole milliseconds from `from` to `to`: zero when `to` is the earlier.

}  // namespace

LinkView link_view(const LinkState& state, bool up, bool refused, base::Instant now) {
    LinkView view;
    if (up) {
        view.up = true;
        return view;
    }
    const base::Instant since = state.down_since.value_or(now);
    base::Duration elapsed = now > since ? now - since : base::Duration::zero();
    view.down_for = elapsed;
    view.refused = refused;
    // Compared as whole seconds of the outage.
    view.offline = refused ||
                   std::chrono::duration_cast<std::chrono::seconds>(elapsed) >=
                       std::chrono::duration_cast<std::chrono::seconds>(kOfflineThreshold) ||
                   state.offline_said;
    return view;
}

LinkView record_link_state(SharedLink& link, bool up, bool refused, base::Instant now, std::string_view by) {
    std::lock_guard lock(link.mutex);
    LinkState& s = link.state;
    const std::int64_t threshold_ms = kOfflineThreshold.count();
    LinkView view;
    bool refusal = false;
    std::int64_t down_ms = 0;
    if (up) {
        if (auto since = std::exchange(s.down_since, std::nullopt)) {
            std::int64_t ms = static_cast<std::int64_t>(base::whole_ms(now - *since));
            std::string detail = s.offline_said ? "«Нет связи» → «Готов к подключению»"
                                                : "within the threshold: «Нет связи» was never said";
            if (s.ever_up) {
                HLOG_DEBUG(kLinkTarget, fmt::format("link to the server back: {}", detail), {"by", by}, {"down_ms", ms},
                           {"threshold_ms", threshold_ms});
            } else {
                HLOG_DEBUG(kLinkTarget, fmt::format("link to the server up for the first time in this run: {}", detail),
                           {"by", by}, {"after_launch_ms", ms}, {"threshold_ms", threshold_ms});
            }
        }
        s.ever_up = true;
        s.offline_said = false;
        view = link_view(s, up, refused, now);
    } else {
        if (!s.down_since) {
            if (refused) {
                HLOG_DEBUG(kLinkTarget, "link to the server dropped with a refusal", {"by", by});
            } else {
                HLOG_DEBUG(kLinkTarget,
                           "link to the server dropped: «Готов к подключению» stays until it has been down for the "
                           "threshold (a reconnect usually closes it first)",
                           {"by", by}, {"threshold_ms", threshold_ms});
            }
            s.down_since = now;
        }
        down_ms = static_cast<std::int64_t>(base::whole_ms(now - *s.down_since));
        refusal = refused;
        view = link_view(s, up, refused, now);
    }
    if (refusal != s.refused) {
        if (refusal) {
            HLOG_DEBUG(kLinkTarget, "the backend refuses this agent: «Нет связи» at once, not after the threshold",
                       {"by", by}, {"link", "refused"}, {"down_ms", down_ms});
        } else if (up) {
            HLOG_DEBUG(kLinkTarget, "the refusal is over: connected", {"by", by}, {"link", "up"}, {"down_ms", 0});
        } else {
            HLOG_DEBUG(kLinkTarget,
                       "the refusal is over, the link still down: «Нет связи» stays until it is back", {"by", by},
                       {"link", view.offline ? "down" : "settling"}, {"down_ms", down_ms});
        }
        s.refused = refusal;
    }
    if (view.offline && !s.offline_said) {
        HLOG_DEBUG(kLinkTarget,
                   "the server cannot reach this PC: the tray and the window say «Нет связи» where nobody is in control",
                   {"by", by}, {"link", refusal ? "refused" : "down"}, {"down_ms", down_ms},
                   {"threshold_ms", threshold_ms}, {"refused", refusal});
    }
    s.offline_said = view.offline;
    return view;
}

}  // namespace halvern::app::tray_status
