/*
 * Holds the journal in memory, loads it from its file at the start, and hands changes to the
 * writer's queue instead of the disk. `open_journal` builds the object, `read_journal` fills it,
 * and a file whose lines no longer match memory is queued for a rewrite. A single finished entry
 * later comes in through `add_finished`, which queues, stores and prunes in that order. Steps that
 * take a `Locked` run inside a lock the caller holds; their namesakes that take a `Journal` lock
 * by themselves, and since the mutex is not recursive, calling those with the lock held would
 * deadlock.
 */
#include "core/state/records/journal/journal.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/saturating.hpp"
#include "core/state/records/journal/writer.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/instance_gate.hpp"
#include "platform/refused_record.hpp"

namespace halvern::core::journal {

namespace {

using base::saturating_add;
using base::saturating_sub;

// How many entries one retention pass removed, by cause: too old, or beyond the number kept.
struct Dropped {
    std::uint64_t expired = 0;
    std::uint64_t over_limit = 0;
};

// Steps 1 and 2 of the retention rule, on the finished entries.
Dropped apply_retention(std::vector<Entry>& entries, std::int64_t now) {
    Dropped d;
    // The 90 days are 7,776,000,000 ms. An entry exactly that old stays, since only `at` below the
    // cutoff goes; the subtraction saturates, so an extreme `now` cannot wrap round and expire
    // everything.
    std::int64_t cutoff = saturating_sub(now, kKeep);
    auto old_end = std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.at < cutoff; });
    d.expired = static_cast<std::uint64_t>(entries.end() - old_end);
    entries.erase(old_end, entries.end());
    // Runs after the age step, so expired entries do not use up the limit. Entries are in the
    // order added, which need not be that of time, hence the sort before cutting at the front: of
    // 1003 entries the 3 with the smallest `at` go, and among equal ones those added first.
    if (entries.size() > kKeepEntries) {
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
        d.over_limit = entries.size() - kKeepEntries;
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(d.over_limit));
    }
    return d;
}

constexpr std::string_view kStartRewrite = "startup: superseded, unreadable, closed or dropped lines";

// Any of these counts means the file holds lines that memory does not, or lacks an end that memory
// has. Without a file the counts are all zero, so nothing is rewritten.
bool needs_rewrite(const ReadCounts& counts) {
    return counts.unreadable + counts.superseded + counts.closed_at_start + counts.expired + counts.over_limit > 0;
}

}  // namespace

// The file system and clock are kept as references, so those given in `options` must outlive the
// journal. `clock_` is declared before `opened_since_boot_`, whose initialiser reads it. The
// writer is made in the body because `state_` is constructed before `file_`.
Journal::Journal(std::optional<std::filesystem::path> path, std::int64_t now, const JournalOptions& options)
    : file_(std::move(path)),
      files_(options.files ? *options.files : platform::real_files()),
      clock_(options.clock ? *options.clock : base::system_clock()),
      opened_wall_ms_(now),
      opened_since_boot_(clock_.since_boot()) {
    if (file_) state_.writer = std::make_shared<JournalWriterState>(*file_, files_, clock_, options.start_thread);
}

Journal::~Journal() { close_journal(*this); }

// If the journal opened at T, has run for 2 hours and the wall clock then jumps a year ahead, the
// result is T plus 26 hours, so hardly anything expires. A clock set back gives the smaller `now`
// itself, which only keeps entries longer.
std::int64_t Journal::retention_now(std::int64_t now) const {
    constexpr std::chrono::milliseconds kTolerance = std::chrono::days(1);
    base::Duration ran = clock_.since_boot() - opened_since_boot_;
    return std::min(now, saturating_add(saturating_add(opened_wall_ms_, ran), kTolerance));
}

JournalHandle open_journal(std::optional<std::filesystem::path> file, std::int64_t now, const JournalOptions& options) {
    auto journal = std::make_shared<Journal>(std::move(file), now, options);
    ReadCounts counts;
    if (journal->file()) counts = read_journal(*journal, now);

    // Taken only after `read_journal` has returned, because that takes the same lock itself.
    auto held = journal->lock();
    bool rewritten = needs_rewrite(counts);
    // A launch that may be handed to a running instance rewrites nothing of
    // the file that instance appends to: once it is the instance, it reads
    // the file again (the other may have added to it) and rewrites it then.
    const bool waits = rewritten && platform::writes_held();
    if (rewritten && !waits) request_journal_rewrite(held, kStartRewrite);
    HLOG_INFO(kJournalTarget, "connection journal opened (written whatever the log level)",
              {"file", journal->file() ? journal->file()->string() : std::string("-")},
              {"entries", held.state().entries.size()}, {"lines", counts.lines}, {"unreadable", counts.unreadable},
              {"superseded", counts.superseded}, {"closed_at_start", counts.closed_at_start},
              {"expired", counts.expired}, {"over_limit", counts.over_limit}, {"rewritten", rewritten},
              {"keep_days", kKeepDays}, {"keep_entries", kKeepEntries});
    if (waits) {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: its rewrite waits until this launch is the instance (a running one may own "
                   "the file)",
                   {"file", journal->file()->string()});
        // The callback holds a weak pointer, so waiting does not keep a closed journal alive; if
        // it is gone by then, nothing is done.
        platform::when_the_instance([weak = std::weak_ptr<Journal>(journal)] {
            auto j = weak.lock();
            if (!j) return;
            // The time is read afresh from the journal's clock, since the wait may have been long
            // and the `now` of the opening would be stale.
            const ReadCounts again = read_journal(*j, static_cast<std::int64_t>(base::unix_ms_now(j->clock())));
            if (needs_rewrite(again)) request_journal_rewrite(j->lock(), kStartRewrite);
        });
    }
    return journal;
}

JournalHandle open_journal_without_data_dir(const base::Error& why, std::int64_t now, const JournalOptions& options) {
    HLOG_WARN(kJournalTarget,
              fmt::format("connection journal: no data directory ({}); kept in memory for this run only",
                          why.display()));
    return open_journal(std::nullopt, now, options);
}

// Reads and parses without the journal's lock and takes it only to swap the result in. Later lines
// replace earlier ones with the same id, sessions without an end are closed, then retention runs.
// A file that cannot be read gives an empty journal, not an error.
ReadCounts read_journal(Journal& journal, std::int64_t now) {
    ReadCounts counts;
    if (!journal.file()) return counts;
    const std::string file_text = journal.file()->string();

    std::string bytes;
    // Whether the file may end inside a line, so that the first line
    // appended would join it: its last line has no line feed, or the file
    // could not be read and its end is not known.
    bool open_line = false;
    clear_crashed_journal_writes(journal.files(), *journal.file());
    if (auto read = journal.files().read(*journal.file())) {
        bytes = std::move(*read);
        // Only what follows the last line feed matters. `{a}` with a line feed and then `{b}`
        // leaves `{b}`, an open line; a file ending in a line feed, or in blanks after it, leaves
        // nothing to join.
        std::size_t last_break = bytes.rfind('\n');
        open_line = !base::trim_blanks_and_line_breaks(last_break == std::string::npos ? std::string_view(bytes)
                                                         : std::string_view(bytes).substr(last_break + 1))
                         .empty();
    } else if (read.error().kind == platform::FileErrorKind::NotFound) {
        HLOG_DEBUG(kJournalTarget, "connection journal: no file yet; it starts with the first entry",
                   {"file", file_text});
    } else if (read.error().kind == platform::FileErrorKind::NotOwnFile) {
        // What is no file of this user's is never the journal: its name is
        // freed (a folder moved aside whole), so the first entry makes the
        // journal's own file there and no later start meets it again.
        HLOG_WARN(kJournalTarget,
                  fmt::format("connection journal: the file not read ({}); starting empty",
                              read.error().error.context(fmt::format("read {}", file_text)).display()),
                  {"file", file_text});
        platform::remove_refused_record(journal.files(), *journal.file(), read.error(), kJournalTarget,
                                        "connection journal");
    } else {
        open_line = true;
        HLOG_WARN(kJournalTarget,
                  fmt::format("connection journal: the file not read ({}); starting empty, the file is left as it is "
                              "until the first entry",
                              read.error().error.context(fmt::format("read {}", file_text)).display()),
                  {"file", file_text});
    }
    // The pointer is copied under the journal's lock, which ends with this initialiser; the
    // writer's lock is then taken alone.
    if (auto writer = journal.lock().state().writer) writer->lock()->may_end_inside_a_line = open_line;
    std::string text = i18n::utf8_lossy(bytes);

    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> index_of;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = base::trim_blanks_and_line_breaks(line);
        // Blank lines are not counted. Unreadable and superseded ones are, since they still take
        // up room in the file, and `prune_journal` compares this count with the entries in memory.
        if (line.empty()) continue;
        ++counts.lines;
        auto entry = read_entry_line(line);
        if (!entry) {
            ++counts.unreadable;
            HLOG_DEBUG(kJournalTarget, fmt::format("connection journal: a line not read ({}); dropped", entry.error().display()),
                       {"line", counts.lines}, {"bytes", line.size()});
            continue;
        }
        // Maps an id to its place in `entries`. Lines A, B and a newer A give the newer A, then B,
        // with one superseded: the replacement keeps the first line's place.
        auto [it, added] = index_of.try_emplace(entry->id, entries.size());
        if (added) {
            entries.push_back(std::move(*entry));
        } else {
            entries[it->second] = std::move(*entry);
            ++counts.superseded;
        }
    }

    // Done after the last line is read, because the line with a session's end may come well after
    // the one that opened it. The end is the last `seen`, but not before `at`: opened at 1000 and
    // seen at 61000 ends at 61000, and without `seen` it ends at 1000.
    for (auto& e : entries) {
        if (e.kind != EntryKind::Session || e.end) continue;
        e.end = std::max(e.seen.value_or(e.at), e.at);
        e.reason = "app_closed";
        e.seen.reset();
        ++counts.closed_at_start;
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: a session left open by the last process closed as app_closed, ending when it "
                   "was last written",
                   {"session", e.id}, {"user", e.user}, {"at", e.at}, {"end", *e.end});
    }

    auto held = journal.lock();
    JournalState& state = held.state();
    state.entries = std::move(entries);
    state.lines = counts.lines;
    Dropped dropped = apply_retention(state.entries, journal.retention_now(now));
    counts.expired = dropped.expired;
    counts.over_limit = dropped.over_limit;
    // Retention sorts only when over the limit, so the order by time is set here for the other
    // case too.
    std::stable_sort(state.entries.begin(), state.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.at < b.at; });
    return counts;
}

void prune_journal(const Journal::Locked& held, std::int64_t now) {
    JournalState& state = held.state();
    std::int64_t reference = held.journal().retention_now(now);
    if (reference < now) {
        HLOG_DEBUG(kJournalTarget,
                   "connection journal: the clock reads later than the time since the journal opened allows; age is "
                   "measured by the latter",
                   {"now", now}, {"measured_by", reference});
    }
    Dropped d = apply_retention(state.entries, reference);
    if (d.expired + d.over_limit > 0) {
        HLOG_DEBUG(kJournalTarget,
                   fmt::format("connection journal: old entries dropped (kept {} days, at most {})", kKeepDays,
                               kKeepEntries),
                   {"expired", d.expired}, {"over_limit", d.over_limit}, {"kept", state.entries.size()});
    }
    // With 700 finished entries and 2 open sessions the rewrite is asked for at 1003 lines.
    // Entries dropped above do not force one by themselves; their lines merely count towards the
    // surplus.
    if (state.lines > state.entries.size() + state.open_sessions.size() + kRewriteSlack) {
        request_journal_rewrite(held, "superseded lines piled up");
    }
}

void request_journal_rewrite(const Journal::Locked& held, std::string_view why) {
    if (!held.journal().file()) return;
    const JournalState& state = held.state();
    HLOG_DEBUG(kJournalTarget, "connection journal: the file is to be rewritten", {"why", why},
               {"lines_before", state.lines}, {"entries", state.entries.size() + state.open_sessions.size()});
    // The copy is made and queued under one hold of the lock, so no change can fall between the
    // snapshot and its place in the queue.
    queue_journal_work(held, JournalWork::rewrite(snapshot_journal(held), std::string(why)));
}

std::vector<Entry> snapshot_journal(const Journal::Locked& held) {
    const JournalState& state = held.state();
    std::vector<Entry> out;
    out.reserve(state.entries.size() + state.open_sessions.size());
    out.insert(out.end(), state.entries.begin(), state.entries.end());
    for (const auto& open : state.open_sessions) out.push_back(open.entry);
    return out;
}

void add_finished(const Journal::Locked& held, Entry entry, std::int64_t now) {
    // Queued first, while the entry is still whole, and stored before pruning: a rewrite that
    // pruning asks for then comes after this line in the queue and has the entry in its snapshot.
    queue_journal_entry(held, entry);
    held.state().entries.push_back(std::move(entry));
    prune_journal(held, now);
}

void append_journal_event(Journal& journal, Entry entry, std::int64_t now) {
    // Logged before the entry is moved away. Of the attempt key the log says only whether there is
    // one.
    HLOG_DEBUG(kJournalTarget, "connection journal: an event written", {"kind", entry_kind_text(entry.kind)},
               {"user", entry.user}, {"name", entry.name}, {"device", trusted::log_form(entry.trusted_device)},
               {"guest_new_device", entry.guest_new_device}, {"by_device", trusted::log_form(entry.by_device)},
               {"reason", entry.reason.value_or("-")}, {"attempt_key", entry.attempt_key.has_value()}, {"at", now});
    // The temporary lock lives to the end of the full expression, so it covers queuing, storing
    // and pruning together.
    add_finished(journal.lock(), std::move(entry), now);
}

void request_journal_rewrite(Journal& journal, std::string_view why) { request_journal_rewrite(journal.lock(), why); }

std::vector<Entry> snapshot_journal(Journal& journal) { return snapshot_journal(journal.lock()); }

JournalView read_journal_view(Journal& journal) {
    // Both lists are copied under one lock; with two, a session closing in between could show up
    // in both or in neither.
    auto held = journal.lock();
    const JournalState& state = held.state();
    JournalView view;
    view.finished = state.entries;
    view.open.reserve(state.open_sessions.size());
    for (const auto& open : state.open_sessions) view.open.push_back(open.entry);
    return view;
}

}  // namespace halvern::core::journal
