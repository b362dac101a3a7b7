#include "core/records/journal/sessions.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/records/journal/end_reason.hpp"
#include "core/records/journal/writer.hpp"
#include "core/text/utf8.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::journal {

namespace {

constexpr const char* kTarget = "halvern_core::journal";
constexpr std::size_t kMaxPlatformChars = 32;

std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

// a − b, at least 0.
std::uint64_t ms_after(std::int64_t a, std::int64_t b) {
    if (a <= b) return 0;
    return static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b);
}

OpenSessionEntry* find_open(Journal& journal, std::string_view session) {
    for (auto& open : journal.open_sessions) {
        if (open.entry.id == session) return &open;
    }
    return nullptr;
}

void warn_unknown_reason(std::string_view session, std::string_view reason) {
    HLOG_WARN(kTarget, "connection journal: an end reason this build does not know; the entry shows no label for it",
              {"session", session}, {"reason", reason});
}

// Closes a session's entry: its end, reason and weak mark, no `seen`.
Entry close_entry(OpenSessionEntry open, std::string_view reason, std::int64_t now) {
    Entry e = std::move(open.entry);
    e.end = std::max(now, e.at);
    e.reason = cut_name(reason);
    e.weak = weak_rule(open.seconds, open.weak_seconds);
    e.seen.reset();
    return e;
}

std::int64_t duration_s(const Entry& e) { return (e.end.value_or(e.at) - e.at) / 1000; }

bool allowed_platform_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool weak_rule(std::uint32_t seconds, std::uint32_t weak_seconds) {
    std::uint64_t five_times = std::min<std::uint64_t>(std::uint64_t{weak_seconds} * 5,
                                                       std::numeric_limits<std::uint32_t>::max());
    return weak_seconds >= 10 && five_times >= seconds;
}

std::optional<std::string> keepable_platform(std::string_view text) {
    std::string_view t = i18n::trim_unicode(text);
    if (t.empty() || t.size() > kMaxPlatformChars || !std::all_of(t.begin(), t.end(), allowed_platform_char)) {
        return std::nullopt;
    }
    return i18n::ascii_lower(t);
}

void open_session_entry(Journal& journal, std::string_view session, const Person& person, bool game_only,
                        std::int64_t now) {
    std::lock_guard lock(journal.mutex);
    if (find_open(journal, session)) {
        HLOG_DEBUG(kTarget, "connection journal: the session's video came up again; its entry stays",
                   {"session", session});
        return;
    }
    Entry e;
    e.id = std::string(session);
    e.kind = EntryKind::Session;
    e.user = person.user;
    e.name = cut_name(person.name);
    if (person.username) e.username = cut_name(*person.username);
    e.at = now;
    e.seen = now;
    e.game_only = game_only;
    HLOG_DEBUG(kTarget, "connection journal: a session's video came up; its entry opened", {"session", session},
               {"user", e.user}, {"name", e.name}, {"game_only", game_only}, {"at", now});
    queue_journal_entry(journal, e);
    journal.open_sessions.push_back(OpenSessionEntry{std::move(e), now, 0, 0});
}

void count_session_second(Journal& journal, std::string_view session, bool weak, bool game_only_now,
                          std::int64_t now) {
    std::lock_guard lock(journal.mutex);
    OpenSessionEntry* open = find_open(journal, session);
    if (!open) {
        HLOG_TRACE(kTarget, "connection journal: a second of a session whose entry is not open", {"session", session});
        return;
    }
    open->seconds = saturating_inc(open->seconds);
    if (weak) open->weak_seconds = saturating_inc(open->weak_seconds);
    bool weak_now = weak_rule(open->seconds, open->weak_seconds);

    Entry& e = open->entry;
    bool game_only_changed = game_only_now && !e.game_only;
    bool weak_changed = weak_now != e.weak;
    if (game_only_changed) e.game_only = true;
    if (weak_changed) e.weak = weak_now;

    if (game_only_changed || weak_changed) {
        const char* what = game_only_changed && !weak_changed ? "«Только игра» turned on during the session"
                           : weak_now                         ? "the weak seconds reached a notable share"
                                                              : "the weak seconds fell below a notable share";
        HLOG_DEBUG(kTarget, fmt::format("connection journal: the session's entry changed: {}", what),
                   {"session", session}, {"secs", open->seconds}, {"weak_secs", open->weak_seconds},
                   {"weak", e.weak}, {"game_only", e.game_only});
    } else if (now - open->last_written > kSeenEveryMs) {
        HLOG_TRACE(kTarget, "connection journal: the running session's entry rewritten (seen)", {"session", session},
                   {"secs", open->seconds}, {"weak_secs", open->weak_seconds});
    } else {
        return;
    }
    e.seen = now;
    open->last_written = now;
    queue_journal_entry(journal, e);
}

bool note_session_platform(Journal& journal, std::string_view session, std::string_view platform, std::int64_t now) {
    auto kept = keepable_platform(platform);
    if (!kept) {
        HLOG_DEBUG(kTarget,
                   "connection journal: the viewer's platform is not one a journal keeps (too long or odd "
                   "characters); left out",
                   {"session", session}, {"platform", text::cut_chars(platform, kMaxPlatformChars)});
        return true;
    }
    std::lock_guard lock(journal.mutex);
    OpenSessionEntry* open = find_open(journal, session);
    if (!open) {
        HLOG_TRACE(kTarget, "connection journal: a platform for a session whose entry is not open; asked again",
                   {"session", session});
        return false;
    }
    if (open->entry.platform == kept) return true;
    HLOG_DEBUG(kTarget, "connection journal: the viewer's client noted", {"session", session}, {"platform", *kept},
               {"device", platform_kind_label(*kept)});
    open->entry.platform = std::move(kept);
    open->entry.seen = now;
    open->last_written = now;
    queue_journal_entry(journal, open->entry);
    return true;
}

namespace locked {

bool close_session_entry(Journal& journal, std::string_view session, std::string_view reason, std::int64_t now) {
    auto it = std::find_if(journal.open_sessions.begin(), journal.open_sessions.end(),
                           [&](const OpenSessionEntry& o) { return o.entry.id == session; });
    if (it == journal.open_sessions.end()) return false;
    OpenSessionEntry open = std::move(*it);
    journal.open_sessions.erase(it);
    if (!parse_end_reason(reason)) warn_unknown_reason(session, reason);
    Entry e = close_entry(std::move(open), reason, now);
    HLOG_DEBUG(kTarget, "connection journal: a session's entry closed", {"session", session}, {"user", e.user},
               {"reason", *e.reason}, {"ending", reason_label(*e.reason)}, {"duration_s", duration_s(e)},
               {"platform", e.platform.value_or("-")}, {"game_only", e.game_only}, {"weak", e.weak});
    add_finished(journal, std::move(e), now);
    return true;
}

void end_journal_entry(const Journal& journal, std::string_view session, std::string_view reason, std::int64_t now) {
    auto wait = std::find_if(journal.waits.begin(), journal.waits.end(),
                             [&](const ReasonWait& w) { return w.session == session; });
    if (wait != journal.waits.end()) {
        HLOG_DEBUG(kTarget,
                   "connection journal: an end for an entry its peer's end closed already, waiting for the backend's "
                   "reason: nothing written",
                   {"session", session}, {"reason", reason}, {"wait_left_ms", ms_after(wait->deadline, now)});
    } else {
        HLOG_DEBUG(kTarget,
                   "connection journal: an end for no open entry (no video came up, or it was closed already): "
                   "nothing written",
                   {"session", session}, {"reason", reason});
    }
}

void keep_peer_reason(Journal& journal, std::int64_t now) {
    std::size_t let_go = 0;
    std::erase_if(journal.waits, [&](const ReasonWait& w) {
        if (w.deadline >= now) return false;
        HLOG_DEBUG(kTarget,
                   "connection journal: no reason from the backend within the wait; the entry keeps the one its "
                   "peer's end gave it",
                   {"session", w.session}, {"over_ms", ms_after(now, w.deadline)});
        ++let_go;
        return true;
    });
    if (let_go > 0) {
        HLOG_TRACE(kTarget, "connection journal: waits for the backend's reason let go", {"let_go", let_go},
                   {"waiting", journal.waits.size()});
    }
}

}  // namespace locked

void end_session_entry(Journal& journal, std::string_view session, std::string_view reason, std::int64_t now) {
    std::lock_guard lock(journal.mutex);
    if (!locked::close_session_entry(journal, session, reason, now)) {
        locked::end_journal_entry(journal, session, reason, now);
    }
}

void close_by_peer_end(Journal& journal, std::string_view session, std::string_view reason, std::int64_t now) {
    std::lock_guard lock(journal.mutex);
    locked::keep_peer_reason(journal, now);
    if (!locked::close_session_entry(journal, session, reason, now)) {
        locked::end_journal_entry(journal, session, reason, now);
        return;
    }
    std::erase_if(journal.waits, [&](const ReasonWait& w) { return w.session == session; });
    journal.waits.push_back(ReasonWait{std::string(session), saturating_add(now, kReasonWaitMs)});
    HLOG_DEBUG(kTarget,
               fmt::format("connection journal: closed by the peer's own end, as {} for now; the backend's reason "
                           "takes its place if it comes within the wait",
                           reason),
               {"session", session}, {"reason", reason}, {"wait_ms", kReasonWaitMs},
               {"waiting", journal.waits.size()});
}

void apply_backend_reason(Journal& journal, std::string_view session, std::optional<std::string_view> given,
                          std::int64_t now) {
    std::string_view reason = given.value_or("server_ended");
    std::lock_guard lock(journal.mutex);
    if (locked::close_session_entry(journal, session, reason, now)) return;

    auto wait = std::find_if(journal.waits.begin(), journal.waits.end(),
                             [&](const ReasonWait& w) { return w.session == session; });
    if (wait == journal.waits.end()) {
        locked::end_journal_entry(journal, session, reason, now);
        locked::keep_peer_reason(journal, now);
        return;
    }
    std::int64_t deadline = wait->deadline;
    journal.waits.erase(wait);
    if (deadline < now) {
        HLOG_DEBUG(kTarget,
                   "connection journal: the backend's reason came after the wait; the entry keeps the one its peer's "
                   "end gave it",
                   {"session", session}, {"reason", reason}, {"late_ms", ms_after(now, deadline)});
        locked::keep_peer_reason(journal, now);
        return;
    }

    auto entry = std::find_if(journal.entries.rbegin(), journal.entries.rend(), [&](const Entry& e) {
        return e.kind == EntryKind::Session && e.id == session;
    });
    if (entry == journal.entries.rend()) {
        HLOG_DEBUG(kTarget, "connection journal: the backend's reason for an entry no longer kept; nothing written",
                   {"session", session}, {"reason", reason});
        locked::keep_peer_reason(journal, now);
        return;
    }
    std::uint64_t after_ms = entry->end ? ms_after(now, *entry->end) : 0;
    const std::string kept = entry->reason.value_or("");
    if (reason == "unknown_session" || reason == "server_ended") {
        HLOG_DEBUG(kTarget,
                   "connection journal: the backend's end names no reason of its own; the entry keeps the one its "
                   "peer's end gave it",
                   {"session", session}, {"reason", reason}, {"kept", kept}, {"after_ms", after_ms});
    } else if (std::string cut = cut_name(reason); cut == kept) {
        HLOG_DEBUG(kTarget, "connection journal: the backend's reason is the entry's already; nothing written",
                   {"session", session}, {"reason", reason}, {"after_ms", after_ms});
    } else {
        if (!parse_end_reason(cut)) warn_unknown_reason(session, cut);
        HLOG_DEBUG(kTarget,
                   "connection journal: the backend's reason for the end takes the place of the one the peer's end "
                   "gave",
                   {"session", session}, {"from", kept}, {"to", cut}, {"ending_from", reason_label(kept)},
                   {"ending_to", reason_label(cut)}, {"after_ms", after_ms});
        entry->reason = std::move(cut);
        // The file's later line supersedes the earlier one.
        queue_journal_entry(journal, *entry);
    }
    locked::keep_peer_reason(journal, now);
}

void keep_peer_reason(Journal& journal, std::int64_t now) {
    std::lock_guard lock(journal.mutex);
    locked::keep_peer_reason(journal, now);
}

void close_journal_at_exit(Journal& journal, std::int64_t now) {
    std::lock_guard lock(journal.mutex);
    if (!journal.waits.empty()) {
        std::vector<ReasonWait> waits = std::move(journal.waits);
        journal.waits.clear();
        std::string sessions;
        for (const auto& w : waits) {
            if (!sessions.empty()) sessions += ',';
            sessions += w.session;
        }
        HLOG_DEBUG(kTarget,
                   "connection journal: entries closed by their peer's end were still open to the backend's reason at "
                   "exit; they keep the one they have (written already)",
                   {"entries", waits.size()}, {"sessions", sessions});
    }
    if (journal.open_sessions.empty()) {
        HLOG_DEBUG(kTarget, "connection journal: no session going on at exit");
        return;
    }
    std::vector<OpenSessionEntry> open = std::move(journal.open_sessions);
    journal.open_sessions.clear();
    for (auto& o : open) {
        Entry e = close_entry(std::move(o), "app_closed", now);
        HLOG_DEBUG(kTarget, "connection journal: a session going on at exit closed as app_closed", {"session", e.id},
                   {"user", e.user}, {"duration_s", duration_s(e)});
        locked::add_finished(journal, std::move(e), now);
    }
}

void write_trusted_event(Journal& journal, EntryKind kind, const std::optional<Person>& person,
                         const std::optional<TrustedDevice>& device, std::int64_t now) {
    bool fits = false;
    switch (kind) {
        case EntryKind::TrustedOn:
        case EntryKind::TrustedOff: fits = !person && !device; break;
        case EntryKind::DeviceUntrusted:
        case EntryKind::DeviceAdded:
        case EntryKind::KeyRestored: fits = person && device; break;
        case EntryKind::DeclinedNoKey:
        case EntryKind::DeclinedUntrusted:
        case EntryKind::DeclinedUnknown:
        case EntryKind::OtherDeviceAttempt: fits = person.has_value(); break;
        default: break;
    }
    if (!fits) {
        HLOG_WARN(kTarget, "connection journal: not a trusted devices' event as passed; not written",
                  {"kind", entry_kind_text(kind)}, {"person", person.has_value()}, {"device", device.has_value()});
        return;
    }
    append_journal_event(journal, new_journal_entry(kind, person.value_or(Person{}), device, false, std::nullopt, now),
                         now);
}

void write_journal_batch(Journal& journal, const std::vector<BatchEvent>& events, std::int64_t now) {
    std::vector<Entry> entries;
    for (const auto& ev : events) {
        if (ev.kind == EntryKind::Session) {
            HLOG_WARN(kTarget, "connection journal: a session passed as an event in a batch; not written",
                      {"user", ev.person.user});
            continue;
        }
        entries.push_back(new_journal_entry(ev.kind, ev.person, std::nullopt, false, std::nullopt, now));
    }
    if (entries.empty()) {
        HLOG_DEBUG(kTarget, "connection journal: a batch of events with nothing to write", {"passed", events.size()});
        return;
    }
    HLOG_DEBUG(kTarget, "connection journal: events kept and queued together (one file write)",
               {"entries", entries.size()}, {"passed", events.size()}, {"at", now});
    std::lock_guard lock(journal.mutex);
    queue_journal_work(journal, JournalWork::append(entries));
    for (auto& e : entries) journal.entries.push_back(std::move(e));
    locked::prune_journal(journal, now);
}

}  // namespace halvern::core::journal
