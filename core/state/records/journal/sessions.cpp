/*
 * Follows each session's entry from opening to its final reason, and writes the events that are
 * not sessions. An open session sits in `open_sessions`, where seconds and platform update it;
 * closing moves it to the finished entries through `add_finished`. After a peer's own end a
 * `ReasonWait` stays behind, and until its deadline the backend's reason may replace the peer's.
 * Each update queues the whole entry again under the same id, and the later line wins at the next
 * read. All of these lists are touched only under the journal's lock.
 */
#include "core/state/records/journal/sessions.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/saturating.hpp"
#include "core/state/records/journal/end_reason.hpp"
#include "core/state/records/journal/writer.hpp"
#include "core/state/text/utf8.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::journal {

namespace {

// Used as a byte count in `keepable_platform`, which equals characters there because only ASCII
// passes.
constexpr std::size_t kMaxPlatformChars = 32;

using base::saturating_add;
using base::saturating_inc;

// a − b, at least 0.
std::uint64_t ms_after(std::int64_t a, std::int64_t b) {
    if (a <= b) return 0;
    // Subtracted as unsigned, since the signed difference could overflow: the largest 64-bit value
    // minus −1 comes out as 2^63 here.
    return static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b);
}

// Null when the session is not open. The pointer goes into the vector, so it holds only until a
// session is added or removed, and only under the lock.
OpenSessionEntry* find_open(JournalState& state, std::string_view session) {
    for (auto& open : state.open_sessions) {
        if (open.entry.id == session) return &open;
    }
    return nullptr;
}

void warn_unknown_reason(std::string_view session, std::string_view reason) {
    HLOG_WARN(kJournalTarget,
              "connection journal: an end reason this build does not know; the entry shows no label for it",
              {"session", session}, {"reason", reason});
}

// Closes a session's entry: its end, reason and weak mark, no `seen`.
Entry close_entry(OpenSessionEntry open, std::string_view reason, std::int64_t now) {
    Entry e = std::move(open.entry);
    // A clock set back must not give an end before the start: opened at 5000 and closed at 3000
    // ends at 5000, with a duration of 0.
    e.end = std::max(now, e.at);
    e.reason = cut_name(reason);
    // Worked out once more from the final counters, so the closed entry does not depend on when
    // its last line was written.
    e.weak = weak_rule(open.seconds, open.weak_seconds);
    e.seen.reset();
    return e;
}

// Whole seconds, rounded down: 2999 ms gives 2. An entry without an end gives 0.
std::int64_t duration_s(const Entry& e) { return (e.end.value_or(e.at) - e.at) / 1000; }

bool allowed_platform_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Weak means at least 10 weak seconds that make up a fifth or more of the session: 10 of 50 is
// weak, 10 of 51 is not, and 9 of 9 is not either.
bool weak_rule(std::uint32_t seconds, std::uint32_t weak_seconds) {
    // Multiplied in 64 bits, because a 32-bit product could wrap to a small number. The cap does
    // not change the answer, as `seconds` cannot exceed it.
    std::uint64_t five_times = std::min<std::uint64_t>(std::uint64_t{weak_seconds} * 5,
                                                       std::numeric_limits<std::uint32_t>::max());
    return weak_seconds >= 10 && five_times >= seconds;
}

// Refuses instead of cutting or repairing: `Mac OS` fails for the space inside and 33 letters fail
// for length, while ` Windows ` is trimmed and kept as `windows`. The lower case lets
// `note_session_platform` see a repeat written in other letters as the same platform.
std::optional<std::string> keepable_platform(std::string_view text) {
    std::string_view t = i18n::trim_unicode(text);
    if (t.empty() || t.size() > kMaxPlatformChars || !std::all_of(t.begin(), t.end(), allowed_platform_char)) {
        return std::nullopt;
    }
    return i18n::ascii_lower(t);
}

void open_session_entry(Journal& journal, std::string_view session, const Person& person, bool game_only,
                        std::int64_t now) {
    auto held = journal.lock();
    JournalState& state = held.state();
    // A second opening keeps the first entry with its start time and counters; a new one would put
    // two open entries under one id.
    if (find_open(state, session)) {
        HLOG_DEBUG(kJournalTarget, "connection journal: the session's video came up again; its entry stays",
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
    // Set from the first line on, so that a session cut off at once still has a time to be closed
    // with at the next start.
    e.seen = now;
    e.game_only = game_only;
    HLOG_DEBUG(kJournalTarget, "connection journal: a session's video came up; its entry opened", {"session", session},
               {"user", e.user}, {"name", e.name}, {"game_only", game_only}, {"at", now});
    // Queued at the opening and not only at the end: should the process die, this line is what the
    // next start finds and closes as `app_closed`. It comes before the push because that moves the
    // entry away.
    queue_journal_entry(held, e);
    state.open_sessions.push_back(OpenSessionEntry{std::move(e), now, 0, 0});
}

// Adds one second to the session's counters and queues its entry only if a mark changed or the
// last line is older than `kSeenEvery`. Seconds for a session that is not open are ignored.
void count_session_second(Journal& journal, std::string_view session, bool weak, bool game_only_now,
                          std::int64_t now) {
    auto held = journal.lock();
    JournalState& state = held.state();
    OpenSessionEntry* open = find_open(state, session);
    if (!open) {
        HLOG_TRACE(kJournalTarget, "connection journal: a second of a session whose entry is not open",
                   {"session", session});
        return;
    }
    // The counters stop at their maximum instead of wrapping to 0, which would upset the weak
    // share.
    open->seconds = saturating_inc(open->seconds);
    if (weak) open->weak_seconds = saturating_inc(open->weak_seconds);
    bool weak_now = weak_rule(open->seconds, open->weak_seconds);

    Entry& e = open->entry;
    // `game_only` is only ever switched on: once true during a session it stays true to the end.
    // The weak mark goes both ways: 10 weak seconds of 50 set it, and one good second more clears
    // it again.
    bool game_only_changed = game_only_now && !e.game_only;
    bool weak_changed = weak_now != e.weak;
    if (game_only_changed) e.game_only = true;
    if (weak_changed) e.weak = weak_now;

    if (game_only_changed || weak_changed) {
        const char* what = game_only_changed && !weak_changed ? "«Только игра» turned on during the session"
                           : weak_now                         ? "the weak seconds reached a notable share"
                                                              : "the weak seconds fell below a notable share";
        HLOG_DEBUG(kJournalTarget, fmt::format("connection journal: the session's entry changed: {}", what),
                   {"session", session}, {"secs", open->seconds}, {"weak_secs", open->weak_seconds},
                   {"weak", e.weak}, {"game_only", e.game_only});
    } else if (now - open->last_written > kSeenEvery.count()) {
        HLOG_TRACE(kJournalTarget, "connection journal: the running session's entry rewritten (seen)",
                   {"session", session}, {"secs", open->seconds}, {"weak_secs", open->weak_seconds});
    } else {
        // `seen` is left alone here, so in memory it stays the time of the last queued line, not
        // of the last second.
        return;
    }
    // A fresh `seen` goes out with each line. After a crash it becomes the session's end, so the
    // writing interval bounds how much of the session's length is lost.
    e.seen = now;
    open->last_written = now;
    queue_journal_entry(held, e);
}

// The result says whether the matter is settled. False means only that the entry is not open yet
// and the platform should be offered again.
bool note_session_platform(Journal& journal, std::string_view session, std::string_view platform, std::int64_t now) {
    auto kept = keepable_platform(platform);
    if (!kept) {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: the viewer's platform is not one a journal keeps (too long or odd "
                   "characters); left out",
                   {"session", session}, {"platform", text::cut_chars(platform, kMaxPlatformChars)});
        // A refused platform counts as settled, since the same text would be refused each time.
        return true;
    }
    auto held = journal.lock();
    JournalState& state = held.state();
    OpenSessionEntry* open = find_open(state, session);
    if (!open) {
        HLOG_TRACE(kJournalTarget, "connection journal: a platform for a session whose entry is not open; asked again",
                   {"session", session});
        return false;
    }
    // The platform the entry already holds costs no new line.
    if (open->entry.platform == kept) return true;
    HLOG_DEBUG(kJournalTarget, "connection journal: the viewer's client noted", {"session", session},
               {"platform", *kept}, {"device", platform_kind_label(*kept)});
    open->entry.platform = std::move(kept);
    open->entry.seen = now;
    open->last_written = now;
    queue_journal_entry(held, open->entry);
    return true;
}

// Returns false, with nothing changed, when the session is not open, and leaves it to the caller
// to decide what that means.
bool close_session_entry(const Journal::Locked& held, std::string_view session, std::string_view reason,
                         std::int64_t now) {
    JournalState& state = held.state();
    auto it = std::find_if(state.open_sessions.begin(), state.open_sessions.end(),
                           [&](const OpenSessionEntry& o) { return o.entry.id == session; });
    if (it == state.open_sessions.end()) return false;
    // Taken out of the open list before `add_finished` runs. Its pruning may snapshot the journal,
    // and a session still listed as open would be in that snapshot twice, once without its end.
    OpenSessionEntry open = std::move(*it);
    state.open_sessions.erase(it);
    // An unknown reason only warns; the entry is closed with it all the same.
    if (!parse_end_reason(reason)) warn_unknown_reason(session, reason);
    Entry e = close_entry(std::move(open), reason, now);
    HLOG_DEBUG(kJournalTarget, "connection journal: a session's entry closed", {"session", session}, {"user", e.user},
               {"reason", *e.reason}, {"ending", reason_label(*e.reason)}, {"duration_s", duration_s(e)},
               {"platform", e.platform.value_or("-")}, {"game_only", e.game_only}, {"weak", e.weak});
    add_finished(held, std::move(e), now);
    return true;
}

// Changes nothing in the journal: it only logs which of two cases an end without an open entry is,
// one still waiting for the backend's reason or one unknown or long closed.
void end_journal_entry(const Journal::Locked& held, std::string_view session, std::string_view reason,
                       std::int64_t now) {
    const JournalState& state = held.state();
    auto wait = std::find_if(state.waits.begin(), state.waits.end(),
                             [&](const ReasonWait& w) { return w.session == session; });
    if (wait != state.waits.end()) {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: an end for an entry its peer's end closed already, waiting for the backend's "
                   "reason: nothing written",
                   {"session", session}, {"reason", reason}, {"wait_left_ms", ms_after(wait->deadline, now)});
    } else {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: an end for no open entry (no video came up, or it was closed already): "
                   "nothing written",
                   {"session", session}, {"reason", reason});
    }
}

void keep_peer_reason(const Journal::Locked& held, std::int64_t now) {
    JournalState& state = held.state();
    std::size_t let_go = 0;
    std::erase_if(state.waits, [&](const ReasonWait& w) {
        // The deadline itself still counts as in time, as it does in `apply_backend_reason`: with
        // a deadline of 5000 the wait survives at 5000 and goes at 5001.
        if (w.deadline >= now) return false;
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: no reason from the backend within the wait; the entry keeps the one its "
                   "peer's end gave it",
                   {"session", w.session}, {"over_ms", ms_after(now, w.deadline)});
        ++let_go;
        return true;
    });
    if (let_go > 0) {
        HLOG_TRACE(kJournalTarget, "connection journal: waits for the backend's reason let go", {"let_go", let_go},
                   {"waiting", state.waits.size()});
    }
}

// Closes for good: no wait is left behind, so a backend reason that comes later does not change
// the entry.
void end_session_entry(Journal& journal, std::string_view session, std::string_view reason, std::int64_t now) {
    auto held = journal.lock();
    if (!close_session_entry(held, session, reason, now)) {
        end_journal_entry(held, session, reason, now);
    }
}

void close_by_peer_end(Journal& journal, std::string_view session, std::string_view reason, std::int64_t now) {
    auto held = journal.lock();
    JournalState& state = held.state();
    keep_peer_reason(held, now);
    // A repeated peer end finds no open entry and returns here, so an existing wait keeps its
    // first deadline and is not extended.
    if (!close_session_entry(held, session, reason, now)) {
        end_journal_entry(held, session, reason, now);
        return;
    }
    // Keeps at most one wait per session. An older one can be left if the same session was opened
    // again after its first end.
    std::erase_if(state.waits, [&](const ReasonWait& w) { return w.session == session; });
    state.waits.push_back(ReasonWait{std::string(session), saturating_add(now, kReasonWait)});
    HLOG_DEBUG(kJournalTarget,
               fmt::format("connection journal: closed by the peer's own end, as {} for now; the backend's reason "
                           "takes its place if it comes within the wait",
                           reason),
               {"session", session}, {"reason", reason}, {"wait_ms", kReasonWait.count()},
               {"waiting", state.waits.size()});
}

// Has three outcomes. An open session is closed with this reason, one with a wait may have its
// reason replaced, and for any other the end is only logged.
void apply_backend_reason(Journal& journal, std::string_view session, std::optional<std::string_view> given,
                          std::int64_t now) {
    std::string_view reason = given.value_or("server_ended");
    auto held = journal.lock();
    JournalState& state = held.state();
    if (close_session_entry(held, session, reason, now)) return;

    // Looked up before expired waits are cleared. Clearing first would remove this session's own
    // late wait, and the reason would be logged as one for an unknown entry instead of a late one.
    auto wait = std::find_if(state.waits.begin(), state.waits.end(),
                             [&](const ReasonWait& w) { return w.session == session; });
    if (wait == state.waits.end()) {
        end_journal_entry(held, session, reason, now);
        keep_peer_reason(held, now);
        return;
    }
    // Copied out because the erase ends the iterator. The wait is used up whatever follows, so a
    // second backend reason finds none and cannot replace the first.
    std::int64_t deadline = wait->deadline;
    state.waits.erase(wait);
    if (deadline < now) {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: the backend's reason came after the wait; the entry keeps the one its peer's "
                   "end gave it",
                   {"session", session}, {"reason", reason}, {"late_ms", ms_after(now, deadline)});
        keep_peer_reason(held, now);
        return;
    }

    // Searched from the back: the entry was added lately, and if the id occurs twice the latest
    // one is meant. Retention may have dropped it since, so it can be missing.
    auto entry = std::find_if(state.entries.rbegin(), state.entries.rend(), [&](const Entry& e) {
        return e.kind == EntryKind::Session && e.id == session;
    });
    if (entry == state.entries.rend()) {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: the backend's reason for an entry no longer kept; nothing written",
                   {"session", session}, {"reason", reason});
        keep_peer_reason(held, now);
        return;
    }
    std::uint64_t after_ms = entry->end ? ms_after(now, *entry->end) : 0;
    const std::string kept = entry->reason.value_or("");
    // These two say only that the session is gone, which tells less than the peer's reason.
    // `server_ended` is also what stands in above when no reason was given.
    if (reason == "unknown_session" || reason == "server_ended") {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: the backend's end names no reason of its own; the entry keeps the one its "
                   "peer's end gave it",
                   {"session", session}, {"reason", reason}, {"kept", kept}, {"after_ms", after_ms});
    } else if (std::string cut = cut_name(reason); cut == kept) {
        // Compared after cutting, because the entry holds its reason cut; an overlong reason would
        // otherwise look new although the stored text is the same.
        HLOG_DEBUG(kJournalTarget, "connection journal: the backend's reason is the entry's already; nothing written",
                   {"session", session}, {"reason", reason}, {"after_ms", after_ms});
    } else {
        if (!parse_end_reason(cut)) warn_unknown_reason(session, cut);
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: the backend's reason for the end takes the place of the one the peer's end "
                   "gave",
                   {"session", session}, {"from", kept}, {"to", cut}, {"ending_from", reason_label(kept)},
                   {"ending_to", reason_label(cut)}, {"after_ms", after_ms});
        // Only the reason changes; the end and the weak mark stay as the peer's end set them.
        entry->reason = std::move(cut);
        // The file's later line supersedes the earlier one.
        queue_journal_entry(held, *entry);
    }
    keep_peer_reason(held, now);
}

void keep_peer_reason(Journal& journal, std::int64_t now) { keep_peer_reason(journal.lock(), now); }

void close_journal_at_exit(Journal& journal, std::int64_t now) {
    auto held = journal.lock();
    JournalState& state = held.state();
    if (!state.waits.empty()) {
        // Waits need no writing, as their entries were queued when they closed; they are taken out
        // only to be logged.
        std::vector<ReasonWait> waits = std::move(state.waits);
        state.waits.clear();
        std::string sessions;
        for (const auto& w : waits) {
            if (!sessions.empty()) sessions += ',';
            sessions += w.session;
        }
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: entries closed by their peer's end were still open to the backend's reason at "
                   "exit; they keep the one they have (written already)",
                   {"entries", waits.size()}, {"sessions", sessions});
    }
    if (state.open_sessions.empty()) {
        HLOG_DEBUG(kJournalTarget, "connection journal: no session going on at exit");
        return;
    }
    // The open list is emptied before the first `add_finished`, so that a snapshot taken while
    // pruning does not hold sessions as open that are being closed here. A second call finds both
    // lists empty and writes nothing.
    std::vector<OpenSessionEntry> open = std::move(state.open_sessions);
    state.open_sessions.clear();
    for (auto& o : open) {
        Entry e = close_entry(std::move(o), "app_closed", now);
        HLOG_DEBUG(kJournalTarget, "connection journal: a session going on at exit closed as app_closed",
                   {"session", e.id}, {"user", e.user}, {"duration_s", duration_s(e)});
        add_finished(held, std::move(e), now);
    }
}

void write_trusted_event(Journal& journal, EntryKind kind, const std::optional<Person>& person,
                         const std::optional<TrustedDevice>& device, std::int64_t now) {
    // Stays false for kinds the switch does not name, so sessions, grants and party events are
    // refused here. Switching trust on or off takes neither person nor device, the device events
    // and a restored key need both, and for a declined or other device's attempt the device may be
    // absent.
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
        HLOG_WARN(kJournalTarget, "connection journal: not a trusted devices' event as passed; not written",
                  {"kind", entry_kind_text(kind)}, {"person", person.has_value()}, {"device", device.has_value()});
        return;
    }
    // Without a person, as when trust is switched, the entry gets user 0 and an empty name.
    append_journal_event(journal, new_journal_entry(kind, person.value_or(Person{}), device, false, std::nullopt, now),
                         now);
}

void write_journal_batch(Journal& journal, const std::vector<BatchEvent>& events, std::int64_t now) {
    std::vector<Entry> entries;
    for (const auto& ev : events) {
        // Sessions have an open and a close of their own; one written as an event would have no
        // end and be closed as `app_closed` at the next start.
        if (ev.kind == EntryKind::Session) {
            HLOG_WARN(kJournalTarget, "connection journal: a session passed as an event in a batch; not written",
                      {"user", ev.person.user});
            continue;
        }
        entries.push_back(new_journal_entry(ev.kind, ev.person, std::nullopt, false, std::nullopt, now));
    }
    if (entries.empty()) {
        HLOG_DEBUG(kJournalTarget, "connection journal: a batch of events with nothing to write",
                   {"passed", events.size()});
        return;
    }
    HLOG_DEBUG(kJournalTarget, "connection journal: events kept and queued together (one file write)",
               {"entries", entries.size()}, {"passed", events.size()}, {"at", now});
    auto held = journal.lock();
    JournalState& state = held.state();
    // The whole batch goes as one piece of work, given a copy, since the loop below moves the
    // entries into memory.
    queue_journal_work(held, JournalWork::append(entries));
    for (auto& e : entries) state.entries.push_back(std::move(e));
    // Pruned once, when the whole batch is in memory. A rewrite asked for part-way would come
    // after the batch's lines in the queue but lack the entries not yet stored, and so drop them
    // from the file.
    prune_journal(held, now);
}

}  // namespace halvern::core::journal
