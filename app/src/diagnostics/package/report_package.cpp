#include "app/src/diagnostics/package/report_package.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/src/diagnostics/package/choice.hpp"
#include "app/src/diagnostics/package/config_entry.hpp"
#include "app/src/diagnostics/package/mask.hpp"
#include "base/json/writer.hpp"
#include "base/time.hpp"
#include "base/log/log.hpp"
#include "platform/files.hpp"

namespace halvern::app::diagnostics::package {

namespace {

using zip::entry_cost;
using zip::ZipEntry;

std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The size the folder's listing gives a file; a link (never a log) has none.
std::uint64_t listed_bytes(const std::filesystem::path& path) {
    auto st = platform::real_files().status(path);
    if (!st || !st->exists || st->is_symlink) return 0;
    return st->size;
}

// One read of a log file through the mask.
struct Read {
    ZipEntry entry;
    std::uint64_t masked = 0;
};
std::expected<Read, std::string> read_masked(const platform::UntrustedFile& file, const std::string& name,
                                             std::uint64_t offset, std::uint64_t size, std::uint64_t modified) {
    LineMask mask;
    auto e = zip::deflate_file(file, name, offset, size, modified, &mask);
    if (!e) return std::unexpected(e.error());
    return Read{std::move(*e), mask.masked()};
}

base::json::Value optional_u64(const std::optional<std::uint64_t>& v) {
    return v ? base::json::Value(*v) : base::json::Value(nullptr);
}

}  // namespace

std::uint64_t kept_estimate(std::uint64_t limit, std::uint64_t cost, std::uint64_t size) {
    const double kept = static_cast<double>(limit) / static_cast<double>(std::max<std::uint64_t>(cost, 1)) *
                        static_cast<double>(size) * kCutSafety;
    if (!(kept > 0)) return 0;
    if (kept >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(kept);
}

ZipEntry fit_text_to_limit(std::string_view name, std::string_view text, std::uint64_t limit, std::uint64_t modified) {
    const std::uint64_t len = text.size();
    ZipEntry entry = zip::deflate_bytes(name, text, modified);
    if (entry_cost(entry) <= limit) return entry;
    for (int attempt = 1; attempt <= kCutAttempts; ++attempt) {
        const std::uint64_t kept = kept_estimate(limit, entry_cost(entry), entry.size);
        const std::uint64_t start = kept > len ? 0 : len - kept;
        std::string_view rest;
        if (start < len) {
            std::size_t lf = text.find('\n', static_cast<std::size_t>(start));
            if (lf != std::string_view::npos) rest = text.substr(lf + 1);
        }
        entry = zip::deflate_bytes(name, rest, modified);
        entry.truncated_from = len;
        HLOG_DEBUG(kPackageTarget, "diagnostics: in-memory text cut to its newest end to fit", {"file", name},
                   {"attempt", attempt}, {"bytes", len}, {"kept_raw", static_cast<std::uint64_t>(rest.size())},
                   {"cost", entry_cost(entry)}, {"limit", limit});
        if (entry_cost(entry) <= limit) return entry;
    }
    HLOG_WARN(kPackageTarget, "diagnostics: in-memory text does not compress to its limit; it goes in empty",
              {"file", name}, {"bytes", len}, {"limit", limit});
    entry = zip::deflate_bytes(name, {}, modified);
    entry.truncated_from = len;
    return entry;
}

std::expected<ReportPackage, std::string> build_report_package(PackageRequest request) {
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t now_s = request.now_ms / 1'000;
    const std::uint64_t cap = request.cap;
    std::vector<ZipEntry> entries;
    entries.reserve(kMostEntries);

    for (const auto& [name, bytes] : request.entries) entries.push_back(zip::deflate_bytes(name, bytes, now_s));
    request.entries.clear();

    auto config = config_json_for_report(request.config_path, request.config);
    entries.push_back(zip::deflate_bytes("config.json", config.text, now_s));

    if (!request.recorder_text || request.recorder_text->empty()) {
        HLOG_DEBUG(kPackageTarget, "diagnostics: no recent-debug.log, the flight recorder holds nothing");
    } else {
        std::string& text = *request.recorder_text;
        const std::uint64_t masked = mask_in_place(text);
        entries.push_back(fit_text_to_limit("recent-debug.log", text, cap / 4, now_s));
        request.recorder_text.reset();
        note_masked("recent-debug.log", masked);
    }

    std::uint64_t fixed_bytes = 0;
    for (const auto& e : entries) fixed_bytes += entry_cost(e);
    std::uint64_t budget = sub_floor(cap, fixed_bytes + kReportJsonReserve);
    const std::uint64_t initial_room = budget;
    HLOG_DEBUG(kPackageTarget, "diagnostics: the generated entries and the flight recorder are in; room left for logs",
               {"entries", static_cast<std::uint64_t>(entries.size())}, {"fixed_bytes", fixed_bytes},
               {"budget", budget}, {"cap", cap});

    ReportPackage out;
    base::json::Array session_files;
    std::vector<LogCandidate> candidates;
    if (!request.logs_dir) {
        HLOG_DEBUG(kPackageTarget, "diagnostics: no logs folder; the report carries no log files");
    } else {
        candidates = choose_log_files(*request.logs_dir, request.session_id, request.now_ms);
    }

    std::vector<LogKind> did_not_fit;
    for (const auto& c : candidates) {
        const std::filesystem::path path = *request.logs_dir / std::filesystem::path(c.name);
        const bool is_session = c.kind == LogKind::Session;
        std::optional<std::string> session;
        if (is_session) session = read_session_log_header(path);
        auto note_session = [&](std::string_view packed) {
            if (!is_session) return;
            base::json::Object rec;
            rec.emplace_back("name", c.name);
            rec.emplace_back("packed", std::string(packed));
            rec.emplace_back("session_id", session ? base::json::Value(*session) : base::json::Value(nullptr));
            session_files.emplace_back(std::move(rec));
        };
        const std::string_view kind = kind_name(c.kind);

        if (c.older_follow && std::find(did_not_fit.begin(), did_not_fit.end(), c.kind) != did_not_fit.end()) {
            const std::uint64_t bytes = listed_bytes(path);
            HLOG_DEBUG(kPackageTarget, "diagnostics: left out, older than a file of its kind that did not fit",
                       {"file", c.name}, {"kind", kind}, {"bytes", bytes});
            out.left_out.push_back({c.name, bytes, "older_than_a_file_that_did_not_fit"});
            note_session("left_out");
            continue;
        }
        if (entries.size() >= kMostEntries - 1) {
            const std::uint64_t bytes = listed_bytes(path);
            HLOG_WARN(kPackageTarget, "diagnostics: left out, the report holds as many files as the server takes",
                      {"file", c.name}, {"files", static_cast<std::uint64_t>(entries.size() + 1)},
                      {"limit", static_cast<std::uint64_t>(kMostEntries)});
            out.left_out.push_back({c.name, bytes, "too_many_files"});
            note_session("left_out");
            continue;
        }

        auto unreadable = [&](const std::string& error) {
            HLOG_WARN(kPackageTarget, "diagnostics: log file not read: " + error, {"file", c.name});
            out.unreadable.push_back({c.name, error});
            note_session("unreadable");
        };
        auto opened = open_log_file(path);
        if (!opened) {
            unreadable(opened.error());
            continue;
        }
        const platform::UntrustedFile& file = *opened;
        const std::uint64_t size = file.size();
        const std::uint64_t modified = file.modified_unix_s() >= 0 ? static_cast<std::uint64_t>(file.modified_unix_s())
                                                                   : base::unix_ms_now() / 1000;
        std::uint64_t offset = 0;
        if (size > kTailReadLimit) {
            offset = size - kTailReadLimit;
            HLOG_DEBUG(kPackageTarget, "diagnostics: a log file this large is read from its end only", {"file", c.name},
                       {"bytes", size}, {"read", kTailReadLimit});
        }
        auto read = read_masked(file, c.name, offset, size, modified);
        if (!read) {
            unreadable(read.error());
            continue;
        }
        bool fits = entry_cost(read->entry) <= budget;
        bool failed = false;
        if (!fits && c.cut != LogCut::Never) {
            const std::uint64_t limit =
                c.cut == LogCut::WithinHalfRoom ? std::min(initial_room / 2, budget) : budget;
            for (int attempt = 1; limit >= kSmallestCutLimit && attempt <= kCutAttempts; ++attempt) {
                const std::uint64_t kept = kept_estimate(limit, entry_cost(read->entry), read->entry.size);
                const std::uint64_t from = kept > size ? 0 : size - kept;
                auto again = read_masked(file, c.name, from, size, modified);
                if (!again) {
                    unreadable(again.error());
                    failed = true;
                    break;
                }
                read = std::move(again);
                HLOG_DEBUG(kPackageTarget, "diagnostics: a log file is cut to its end to fit", {"file", c.name},
                           {"attempt", attempt}, {"kept_raw", read->entry.size}, {"cost", entry_cost(read->entry)},
                           {"limit", limit}, {"budget", budget});
                if (entry_cost(read->entry) <= limit) {
                    fits = true;
                    break;
                }
            }
        }
        if (failed) continue;
        if (!fits) {
            HLOG_DEBUG(kPackageTarget,
                       std::string("diagnostics: log file does not fit; left out") +
                           (c.older_follow ? ", with the older files of its kind" : ""),
                       {"file", c.name}, {"kind", kind}, {"bytes", size}, {"budget", budget},
                       {"older_follow", c.older_follow});
            out.left_out.push_back({c.name, size, "no_room"});
            note_session("left_out");
            if (c.older_follow) did_not_fit.push_back(c.kind);
            continue;
        }
        note_session(read->entry.truncated_from ? "end" : "whole");
        HLOG_DEBUG(kPackageTarget, "diagnostics: log file in", {"file", c.name}, {"kind", kind},
                   {"raw", read->entry.size}, {"compressed", static_cast<std::uint64_t>(read->entry.data.size())},
                   {"truncated_from", read->entry.truncated_from ? std::to_string(*read->entry.truncated_from) : "-"},
                   {"budget_before", budget}, {"session", session ? *session : std::string("-")});
        note_masked(c.name, read->masked);
        budget = sub_floor(budget, entry_cost(read->entry));
        entries.push_back(std::move(read->entry));
    }

    // report.json
    base::json::Object report;
    report.emplace_back("format", std::uint64_t{1});
    report.emplace_back("packed_at", format_utc_seconds(now_s));
    report.emplace_back("cap_bytes", cap);
    base::json::Array files;
    for (const auto& e : entries) {
        base::json::Object f;
        f.emplace_back("bytes", e.size);
        f.emplace_back("compressed", static_cast<std::uint64_t>(e.data.size()));
        f.emplace_back("name", e.name);
        f.emplace_back("truncated_from", optional_u64(e.truncated_from));
        files.emplace_back(std::move(f));
    }
    report.emplace_back("files", std::move(files));
    base::json::Array left;
    for (const auto& l : out.left_out) {
        left.emplace_back(base::json::Object{{"bytes", l.bytes}, {"name", l.name}, {"why", l.why}});
    }
    report.emplace_back("left_out", std::move(left));
    base::json::Array unread;
    for (const auto& u : out.unreadable) unread.emplace_back(base::json::Object{{"error", u.error}, {"name", u.name}});
    report.emplace_back("unreadable", std::move(unread));
    report.emplace_back("session_files", std::move(session_files));
    report.emplace_back("config", std::move(config.summary));
    for (auto& [key, value] : request.report_fields) {
        auto it = std::find_if(report.begin(), report.end(), [&](const auto& m) { return m.first == key; });
        if (it != report.end()) {
            it->second = std::move(value);
        } else {
            report.emplace_back(key, std::move(value));
        }
    }
    std::string report_text = base::json::to_string(sorted_members(base::json::Value(std::move(report))),
                                                    base::json::Style::Pretty);
    entries.insert(entries.begin(), zip::deflate_bytes("report.json", report_text, now_s));

    out.files.push_back({entries.front().name, entries.front().size, std::nullopt});
    std::uint64_t truncated = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out.raw_bytes += entries[i].size;
        if (entries[i].truncated_from) ++truncated;
        if (i == 0) continue;
        out.files.push_back({entries[i].name, entries[i].size,
                             entries[i].truncated_from ? std::optional<bool>(true) : std::nullopt});
    }
    const auto count = static_cast<std::uint64_t>(entries.size());
    auto zip = zip::write_zip(std::move(entries));
    if (!zip) return std::unexpected(zip.error());
    out.zip = std::move(*zip);
    const std::uint64_t elapsed_ms = base::whole_ms(std::chrono::steady_clock::now() - started);
    HLOG_INFO(kPackageTarget, "diagnostics: report packed", {"files", count},
              {"zip_bytes", static_cast<std::uint64_t>(out.zip.size())}, {"raw_bytes", out.raw_bytes},
              {"dropped", static_cast<std::uint64_t>(out.left_out.size())}, {"truncated", truncated},
              {"unreadable", static_cast<std::uint64_t>(out.unreadable.size())},
              {"elapsed_ms", elapsed_ms});
    return out;
}

}  // namespace halvern::app::diagnostics::package
