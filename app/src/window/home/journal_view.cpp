#include "app/src/window/home/journal_view.hpp"

#include <algorithm>
#include <limits>

#include "app/src/owner/guest_toast/guest_toast.hpp"
#include "base/log/log.hpp"
#include "core/state/records/journal/end_reason.hpp"

namespace halvern::app::home {

namespace journal = core::journal;

namespace {

constexpr std::int64_t kLogsKeptMs = 604'800'000;  // 7 days

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    return out;
}

void write_device(base::json::Writer& w, const core::trusted::TrustedDevice& d) {
    w.begin_object();
    const auto entry = guest_toast::platform_entry(d.kind, d.platform);
    w.key("kind");
    entry.kind ? (void)w.string(*entry.kind) : (void)w.null();
    // The journal's records keep an empty text for a platform never named.
    w.key("platform");
    entry.platform.empty() ? (void)w.null() : (void)w.string(entry.platform);
    w.member("source", source_label(d.source));
    w.end_object();
}

bool declined(journal::EntryKind kind) {
    return kind == journal::EntryKind::DeclinedNoKey || kind == journal::EntryKind::DeclinedUntrusted ||
           kind == journal::EntryKind::DeclinedUnknown;
}

}  // namespace

std::string duration_text(bool english, std::uint64_t s) {
    return i18n::duration_text(english ? i18n::Locale::En : i18n::Locale::Ru, s);
}

std::string_view source_label(std::string_view source) {
    if (source == "pair") return "pairing";
    if (source == "first_use") return "migrated";
    if (source == "endorse") return "endorsed";
    if (source == "grant") return "owner";
    if (source == "recover") return "restored";
    if (source == "party") return "party";
    HLOG_DEBUG("halvern_app_lib::trusted", "trusted devices: a source this window build does not name; shown as a pairing",
               {"source", source});
    return "pairing";
}

void write_journal_entry_view(base::json::Writer& w, const journal::Entry& e, bool live, bool english,
                              std::int64_t now_ms) {
    bool session = e.kind == journal::EntryKind::Session;
    w.begin_object();
    w.member("id", e.id);
    w.member("kind", journal::entry_kind_text(e.kind));
    w.member("telegram_user_id", e.user);
    w.member("name", e.name);
    w.member("at_ms", e.at);
    w.member("live", live);
    w.key("duration");
    if (session) {
        std::int64_t end = live ? now_ms : e.end.value_or(e.at);
        std::int64_t length = std::max<std::int64_t>(sat_sub(end, e.at), 0);
        w.string(duration_text(english, static_cast<std::uint64_t>(length / 1000)));
    } else {
        w.null();
    }
    w.key("device");
    auto device = e.platform ? journal::platform_kind(*e.platform) : std::nullopt;
    device ? (void)w.string(*device) : (void)w.null();
    w.key("ending");
    std::optional<journal::EndingKind> ending;
    if (session && !live && e.reason) ending = journal::parse_end_reason(*e.reason);
    if (ending && *ending != journal::EndingKind::Normal) {
        w.string(journal::ending_label(*ending));
    } else {
        w.null();
    }
    w.member("game_only", e.game_only);
    w.member("weak", e.weak);
    w.member("logs", session && sat_sub(now_ms, e.at) < kLogsKeptMs);
    if (e.trusted_device) {
        w.key("trusted_device");
        write_device(w, *e.trusted_device);
    }
    if (e.guest_new_device) w.member("guest_new_device", true);
    if (e.by_device) {
        w.key("by_device");
        write_device(w, *e.by_device);
    }
    if (declined(e.kind) && e.reason) w.member("declined_reason", *e.reason);
    if (e.party) w.member("party", *e.party);
    w.end_object();
}

std::string journal_json(journal::Journal& j, bool english, std::int64_t now_ms) {
    std::vector<journal::Entry> live;
    std::vector<journal::Entry> closed;
    {
        auto held = j.lock();
        for (const auto& open : held.state().open_sessions) live.push_back(open.entry);
        closed = held.state().entries;
    }
    auto newest_first = [](const journal::Entry& a, const journal::Entry& b) { return a.at > b.at; };
    std::stable_sort(live.begin(), live.end(), newest_first);
    std::stable_sort(closed.begin(), closed.end(), newest_first);
    base::json::Writer w;
    w.begin_object().key("entries").begin_array();
    for (const auto& e : live) write_journal_entry_view(w, e, true, english, now_ms);
    for (const auto& e : closed) write_journal_entry_view(w, e, false, english, now_ms);
    w.end_array().end_object();
    HLOG_TRACE("halvern_app_lib::journal_view", "journal: the window read the entries",
               {"entries", live.size() + closed.size()});
    return w.take();
}

bool english_for(const std::optional<std::string>& lang, i18n::Locale ui) {
    if (lang && *lang == "ru") return false;
    if (lang && *lang == "en") return true;
    return ui == i18n::Locale::En;
}

}  // namespace halvern::app::home
