/*
 * Decides from names, sizes and times which log files are due to go, removes them and words the
 * outcome. run_retention_sweep lists each folder once, works out which recent session files to
 * spare, plans the removals on that listing and files each result in a SweepReport, which
 * sweep_report_lines then turns into text. Planning touches no file; only remove_planned_file
 * does. A file whose name does not parse is neither planned nor counted, so the two name parsers
 * guard everything else in the folders.
 */
#include "app/src/logs/log_file/retention.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "app/src/logs/log_file/own_lines.hpp"
#include "base/time.hpp"

namespace halvern::app::log_file {

namespace {

// Plain ASCII comparisons do not depend on the locale and, unlike std::isdigit, are defined for a
// negative char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_char(char c) { return c == '-' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The number of `n` digits at `at`; none when one is not a digit.
std::optional<std::uint32_t> digits(std::string_view s, std::size_t at, std::size_t n) {
    // The caller has checked that the name is long enough for `at + n`. With at most 4 digits
    // asked for, the value stays at 9999 or less.
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[at + i];
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

bool in_range(const std::optional<std::uint32_t>& v, std::uint32_t lo, std::uint32_t hi) {
    return v && *v >= lo && *v <= hi;
}

// The pointer leads into the caller's file list, which must stay unchanged while the plan is made.
struct Dated {
    const ListedFile* file;
    CivilTime at;
};

std::string session_display(std::string_view name) { return fmt::format("{}\\{}", kSessionsFolder, name); }

}  // namespace

std::optional<std::int64_t> parse_log_file_date(std::string_view name) {
    // Both prefixes are 12 characters, the date is 10 and ".log" is 4, which makes 26. The fixed
    // length also makes the indexing below valid and puts the year at 12, the month at 17 and the
    // day at 20.
    if (name.size() != 26) return std::nullopt;
    if (!name.starts_with("halvern-app.") && !name.starts_with("vantrel-app.")) return std::nullopt;
    if (!name.ends_with(".log") || name[16] != '-' || name[19] != '-') return std::nullopt;
    auto year = digits(name, 12, 4);
    auto month = digits(name, 17, 2);
    auto day = digits(name, 20, 2);
    if (!year || !in_range(month, 1, 12) || !in_range(day, 1, 31)) return std::nullopt;
    return days_from_civil(*year, *month, *day);
}

std::optional<CivilTime> parse_session_file_name(std::string_view name) {
    // The length is checked first so that the fixed positions below exist: 19 characters of date
    // and time, an underscore, an id of 1 to 8 and ".log" give 25 to 32.
    if (name.size() < 25 || name.size() > 32 || !name.ends_with(".log")) return std::nullopt;
    if (name[4] != '-' || name[7] != '-' || name[10] != '_' || name[13] != '-' || name[16] != '-' || name[19] != '_') {
        return std::nullopt;
    }
    auto year = digits(name, 0, 4);
    auto month = digits(name, 5, 2);
    auto day = digits(name, 8, 2);
    auto hour = digits(name, 11, 2);
    auto minute = digits(name, 14, 2);
    auto second = digits(name, 17, 2);
    // A second of 60 is let through, as a clock may show it for a leap second.
    if (!year || !in_range(month, 1, 12) || !in_range(day, 1, 31) || !in_range(hour, 0, 23) ||
        !in_range(minute, 0, 59) || !in_range(second, 0, 60)) {
        return std::nullopt;
    }
    // The 24 taken off are the 20 characters before the id and the 4 of ".log"; a name of 28
    // characters has an id of 4.
    std::string_view id = name.substr(20, name.size() - 24);
    if (id.empty() || id.size() > 8 || !std::all_of(id.begin(), id.end(), is_id_char)) return std::nullopt;
    return CivilTime{*year, *month, *day, *hour, *minute, *second};
}

std::vector<RetentionItem> plan_session_prunes(const std::vector<ListedFile>& files, const CivilTime& local_now,
                                               const std::set<std::string>& exempt, const RetentionLimits& limits) {
    std::vector<Dated> dated;
    for (const auto& f : files) {
        if (auto at = parse_session_file_name(f.name)) dated.push_back({&f, *at});
    }
    // Oldest first by the time in the name, not by the last write. The name and size break ties,
    // so the plan does not depend on the order of the listing.
    std::stable_sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
        return std::tie(a.at.year, a.at.month, a.at.day, a.at.hour, a.at.minute, a.at.second, a.file->name,
                        a.file->size) < std::tie(b.at.year, b.at.month, b.at.day, b.at.hour, b.at.minute,
                                                 b.at.second, b.file->name, b.file->size);
    });
    // The cap comes before the cast and the product, so a huge setting neither turns negative nor
    // overflows. The default of 7 days gives 604800 seconds.
    const std::int64_t keep_s = static_cast<std::int64_t>(std::min<std::uint64_t>(limits.session_keep_days, 1u << 30)) * 86'400;
    // Both sides of the comparison are local civil time, the kind of time the names carry.
    const std::int64_t cutoff = civil_seconds(local_now) - keep_s;
    std::vector<RetentionItem> out;
    std::vector<const Dated*> kept;
    for (const auto& d : dated) {
        // A file exactly at the cutoff stays. Exempt files join `kept` whatever their age, so that
        // they weigh in the count and size below.
        if (civil_seconds(d.at) >= cutoff || exempt.contains(d.file->name)) {
            kept.push_back(&d);
        } else {
            out.push_back({session_display(d.file->name), d.file->name, "older_than_max_age", d.file->size});
        }
    }
    // The bounds apply to what the age rule left. With 103 files left, a limit of 100 and the size
    // within bounds, the three oldest that are not exempt go.
    std::uint64_t n = kept.size();
    std::uint64_t total = 0;
    for (const auto* d : kept) total += d->file->size;
    for (const auto* d : kept) {
        if (n <= limits.session_max_files && total <= limits.session_max_bytes) break;
        // An exempt file is passed over without lowering the totals, so newer files go in its
        // place. If the exempt files alone exceed a bound, the loop runs to the end and the bound
        // stays exceeded.
        if (exempt.contains(d->file->name)) continue;
        // The count is named first when both bounds are exceeded. The rule may be a view because
        // it refers to a string literal, which outlives the report.
        std::string_view rule = n > limits.session_max_files ? "over_max_files" : "over_max_bytes";
        out.push_back({session_display(d->file->name), d->file->name, rule, d->file->size});
        --n;
        total = total > d->file->size ? total - d->file->size : 0;
    }
    return out;
}

platform::FileResult<std::vector<ListedFile>> list_folder_files(platform::FileSystem& files,
                                                                const std::filesystem::path& dir) {
    auto listed = files.list(dir);
    if (!listed) return std::unexpected(listed.error());
    std::vector<ListedFile> out;
    for (const auto& e : *listed) {
        if (e.error || !e.status.exists || !e.status.is_regular || e.status.is_symlink) continue;
        out.push_back({e.name, e.status.size, e.status.modified_unix_ms});
    }
    return out;
}

std::vector<std::string> recently_written_names(const std::vector<ListedFile>& files,
                                                const std::set<std::string>& exempt, std::int64_t now_unix_ms) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        // A file without a known write time is not treated as recent, so the names returned here
        // all have one; spared_recent_names relies on that.
        if (exempt.contains(f.name) || !f.modified_unix_ms) continue;
        std::int64_t age = now_unix_ms - *f.modified_unix_ms;
        // An age of 299999 ms is recent and 300000 ms is not. A write time ahead of the clock
        // gives a negative age and no hold-back.
        if (age >= 0 && age < kHoldBackSeconds * 1000) out.push_back(f.name);
    }
    return out;
}

void remove_planned_file(platform::FileSystem& files, const std::filesystem::path& path, const RetentionItem& item,
                         SweepReport& report) {
    auto removed = files.remove(path);
    if (removed) {
        report.removed.push_back(item);
    } else if (removed.error().kind != platform::FileErrorKind::NotFound) {
        report.not_removed.emplace_back(item, removed.error().display());
    }
}

std::vector<std::string> spared_recent_names(const std::vector<ListedFile>& files, const std::set<std::string>& exempt,
                                             const std::vector<std::string>& recent, const RetentionLimits& limits) {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    for (const auto& f : files) {
        // The exempt files use up the bounds first, since they stay in any case. Only names that
        // parse count here, just as in plan_session_prunes.
        if (exempt.contains(f.name) && parse_session_file_name(f.name)) {
            ++count;
            bytes += f.size;
        }
    }
    const std::set<std::string> wanted(recent.begin(), recent.end());
    std::vector<const ListedFile*> newest;
    for (const auto& f : files) {
        if (wanted.contains(f.name) && parse_session_file_name(f.name)) newest.push_back(&f);
    }
    // Newest first. The times are read without a check, so `recent` must name only files that have
    // one.
    std::stable_sort(newest.begin(), newest.end(), [](const ListedFile* a, const ListedFile* b) {
        return std::tie(*a->modified_unix_ms, a->name) > std::tie(*b->modified_unix_ms, b->name);
    });
    std::vector<std::string> out;
    for (const ListedFile* f : newest) {
        // The first file that does not fit ends the search, even if a smaller, older one would
        // fit. With 98 exempt files and a limit of 100, at most two recent files are spared.
        if (count + 1 > limits.session_max_files || bytes + f->size > limits.session_max_bytes) break;
        ++count;
        bytes += f->size;
        out.push_back(f->name);
    }
    return out;
}

SweepReport run_retention_sweep(const SweepInputs& in) {
    SweepReport report;
    platform::FileSystem& files = *in.files;
    // The session files.
    const auto sessions = in.logs_dir / kSessionsFolder;
    if (auto listed = list_folder_files(files, sessions); !listed) {
        if (listed.error().kind != platform::FileErrorKind::NotFound) {
            report.not_listed.emplace_back(fmt::format("{}\\", kSessionsFolder), listed.error().display());
        }
    } else {
        // The hold-back spares recent files only within the bounds: a burst
        // of sessions must not carry the folder past them for 300 s.
        auto recent =
            spared_recent_names(*listed, in.exempt, recently_written_names(*listed, in.exempt, in.now_unix_ms), in.limits);
        // Spared files are handed to the planner as exempt, so they also count towards its bounds,
        // and older files make room for them.
        std::set<std::string> spared = in.exempt;
        spared.insert(recent.begin(), recent.end());
        for (const auto& item : plan_session_prunes(*listed, in.local_now, spared, in.limits)) {
            remove_planned_file(files, sessions / item.name, item, report);
        }
        if (!recent.empty()) {
            const std::set<std::string> recent_set(recent.begin(), recent.end());
            // A second plan on the same listing, now without the hold-back, shows which recent
            // files would have been due. Those that were spared are reported as kept; a recent
            // file that is not due is not mentioned.
            for (auto& item : plan_session_prunes(*listed, in.local_now, in.exempt, in.limits)) {
                if (recent_set.contains(item.name)) report.kept.push_back(std::move(item));
            }
        }
    }
    // The daily files.
    if (auto listed = list_folder_files(files, in.logs_dir); !listed) {
        // A missing folder just means that there is nothing to sweep; other errors are reported,
        // and the sweep still goes on to its end.
        if (listed.error().kind != platform::FileErrorKind::NotFound) {
            report.not_listed.emplace_back(".", listed.error().display());
        }
    } else {
        // Whole days since 1970 in UTC, the same count that parse_log_file_date gives, so the two
        // can be compared directly.
        const auto today = static_cast<std::int64_t>(base::non_negative_ms(in.now_unix_ms) / 86'400'000);
        const std::int64_t keep = static_cast<std::int64_t>(std::min<std::uint64_t>(in.limits.daily_keep_days, 1u << 30));
        std::vector<RetentionItem> plan;
        for (const auto& f : *listed) {
            auto day = parse_log_file_date(f.name);
            // With today at day 20000 and 7 days to keep, day 19993 stays and day 19992 goes. The
            // limits on count and size do not apply to daily files.
            if (day && *day < today - keep) plan.push_back({f.name, f.name, "old_daily_file", f.size});
        }
        // Within one prefix the order by name is the order by date, which settles the first and
        // last file that the report names.
        std::stable_sort(plan.begin(), plan.end(),
                         [](const RetentionItem& a, const RetentionItem& b) { return a.name < b.name; });
        for (const auto& item : plan) remove_planned_file(files, in.logs_dir / item.name, item, report);
    }
    return report;
}

namespace {

// Several files of one sweep in one line: their bytes, their rules in the
// order first met, the first and the last.
std::string files_text(const std::vector<RetentionItem>& items) {
    // The list must not be empty, because its first and last items are read below; both callers
    // check this.
    std::uint64_t bytes = 0;
    std::vector<std::string_view> rules;
    for (const auto& item : items) {
        bytes += item.bytes;
        // A linear search keeps the rules in the order they were met, which a sorted set would
        // not.
        if (std::find(rules.begin(), rules.end(), item.rule) == rules.end()) rules.push_back(item.rule);
    }
    std::string rule_text;
    for (auto rule : rules) {
        if (!rule_text.empty()) rule_text += ',';
        rule_text += rule;
    }
    return fmt::format("bytes={} rule={} first={} last={}", bytes, rule_text, items.front().display,
                       items.back().display);
}

}  // namespace

std::vector<std::string> sweep_report_lines(const SweepReport& report, std::string_view trigger,
                                            const base::Clock& clock) {
    std::vector<std::string> out;
    // What was kept is one line, however many files it is: every sweep
    // while they are recent would say it again.
    if (report.kept.size() == 1) {
        const auto& item = report.kept.front();
        out.push_back(format_log_file_line(
            log::Level::Info,
            fmt::format("log retention: kept {} this time, written within {} s (a report may still read it); due "
                        "bytes={} rule={} ({})",
                        item.display, kHoldBackSeconds, item.bytes, item.rule, trigger),
            clock));
    } else if (!report.kept.empty()) {
        out.push_back(format_log_file_line(
            log::Level::Info,
            fmt::format("log retention: kept {} files this time, written within {} s (a report may still read them); "
                        "due {} ({})",
                        report.kept.size(), kHoldBackSeconds, files_text(report.kept), trigger),
            clock));
    }
    // What went is one line a sweep too: a burst of short sessions sweeps
    // after each close, and a line a file would push system.log's history
    // out.
    if (report.removed.size() == 1) {
        // A single file is named with its own size and rule; several are summed up by files_text.
        const auto& item = report.removed.front();
        out.push_back(format_log_file_line(
            log::Level::Info,
            fmt::format("log retention: removed {} bytes={} rule={} ({})", item.display, item.bytes, item.rule, trigger),
            clock));
    } else if (!report.removed.empty()) {
        out.push_back(format_log_file_line(
            log::Level::Info,
            fmt::format("log retention: removed {} files {} ({})", report.removed.size(), files_text(report.removed),
                        trigger),
            clock));
    }
    // Failures get a line each, since each file carries its own error text that a summary would
    // lose.
    for (const auto& [item, error] : report.not_removed) {
        out.push_back(format_log_file_line(
            log::Level::Warn,
            fmt::format("log retention: {} not removed ({}); it was due to go bytes={} rule={} ({})", item.display,
                        error, item.bytes, item.rule, trigger),
            clock));
    }
    for (const auto& [folder, error] : report.not_listed) {
        out.push_back(format_log_file_line(
            log::Level::Warn,
            fmt::format("log retention: {} not listed ({}); nothing in it was removed ({})", folder, error, trigger),
            clock));
    }
    return out;
}

}  // namespace halvern::app::log_file
