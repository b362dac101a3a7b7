/*
 * Builds the automatic report's zip from fixed entries, the config and filtered log pieces, and
 * keeps it under the request's size cap. The log folder is inspected first, a plan of pieces is
 * made from those facts, and each piece's bytes are read once into memory. A bounded loop then
 * filters, masks and compresses the pieces, writes report.json about that very attempt, and adds
 * up the cost. When the total is over the cap, the piece budgets shrink and the loop packs again
 * from the same bytes. The read buffers and the pieces share one index, so both must stay in step.
 */
#include "app/src/diagnostics/auto/package.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "app/src/diagnostics/auto/line_filter.hpp"
#include "app/src/diagnostics/auto/piece_plan.hpp"
#include "app/src/diagnostics/package/config_entry.hpp"
#include "app/src/diagnostics/package/log_files.hpp"
#include "app/src/diagnostics/package/mask.hpp"
#include "app/src/logs/log_file/file_name_safe.hpp"
#include "app/src/logs/log_file/retention.hpp"
#include "app/src/logs/log_file/system_log.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/saturating.hpp"
#include "platform/files.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using package::kPackageTarget;

// Stands for no upper time bound when a piece is filtered a second time.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using OpenFile = platform::UntrustedFile;
using package::open_log_file;

std::expected<std::string, std::string> read_bytes(const OpenFile& file, std::uint64_t from, std::uint64_t to) {
    // An empty or reversed range is an empty result, not an error. It also keeps the subtraction
    // below from wrapping, which matters for a span whose start lies past the end of its file.
    if (to <= from) return std::string();
    // Fewer when the file shrank meanwhile.
    return file.read_at(from, static_cast<std::size_t>(to - from));
}

struct PieceResult {
    zip::ZipEntry entry;
    json::Object file;  // its object in report.json's "files"
};

json::Object lines_object(const FilteredPiece& f) {
    return {{"kept", f.kept},         {"too_old", f.too_old}, {"too_new", f.too_new},
            {"naming_keys", f.key_lines}, {"orphans", f.orphans}, {"user_folder_masked", f.masked}};
}

// Finds the stamp that anchors the fallback window in pack_piece. It takes the maximum and not the
// last stamp, because stamps can run backwards once the clock was changed. Key lines are passed
// over: the filter drops them anyway, and a window anchored on a late one could miss every line
// that may be kept. Nullopt when no line qualifies.
std::optional<std::uint64_t> newest_usable_time(std::string_view bytes) {
    std::optional<std::uint64_t> newest;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t lf = bytes.find('\n', at);
        const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
        const std::string_view line = bytes.substr(at, end - at);
        at = end;
        if (auto t = parse_line_time(line); t && !is_key_line(line)) newest = std::max(newest.value_or(0), *t);
    }
    return newest;
}

// One piece's bytes, read once: from `offset` as far as its first
// packing's budget reaches. A later packing, with a smaller budget, takes
// a part of them, so every packing sees the same bytes however the logs
// go on growing.
struct PieceBytes {
    // When set, holds the error text, and the piece goes to report.json's "unreadable" list
    // instead of being packed.
    std::optional<std::string> unreadable;
    std::string bytes;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;  // where the piece ends in its file, as sized when opened
    std::uint64_t file_size = 0;
    std::uint64_t modified_s = 0;
};

PieceBytes read_piece(const fs::path& logs, const Piece& piece, std::uint64_t now_s) {
    PieceBytes out;
    fs::path path = logs;
    // Appends the source one component at a time, so "a/b.log" becomes logs, then "a", then
    // "b.log". The loop ends because the last component sets `at` to one past the source's size.
    for (std::size_t at = 0; at <= piece.source.size();) {
        const std::size_t slash = std::min(piece.source.find('/', at), piece.source.size());
        path /= piece.source.substr(at, slash - at);
        at = slash + 1;
    }
    auto file = open_log_file(path);
    if (!file) {
        out.unreadable = file.error();
        return out;
    }
    // A modification time before 1970 would wrap to a huge unsigned value, so the packing time
    // takes its place.
    out.modified_s = file->modified_unix_s() < 0 ? now_s : static_cast<std::uint64_t>(file->modified_unix_s());
    out.file_size = file->size();
    std::uint64_t to = 0;
    // A span is read forwards from its start, a tail backwards from its end. With a range of 1000
    // to 5000 and a budget of 1500, a span reads 1000 to 2500 and a tail 3500 to 5000. Both ends
    // are first held to the size the file had when opened, so lines appended later stay out.
    if (piece.range.span) {
        out.offset = piece.range.start;
        out.end = std::min(piece.range.end, out.file_size);
        to = std::min(base::saturating_add(piece.range.start, piece.budget), out.end);
    } else {
        out.end = std::min(piece.range.end, out.file_size);
        out.offset = base::saturating_sub(out.end, piece.budget);
        to = out.end;
    }
    auto bytes = read_bytes(*file, out.offset, to);
    if (!bytes) {
        out.unreadable = bytes.error();
        return out;
    }
    out.bytes = std::move(*bytes);
    return out;
}

// The part of the piece's bytes its budget takes now: the first `budget`
// bytes of a span; the last `budget` of a tail, without the line the cut
// went through.
std::string_view budgeted_text(const Piece& piece, const PieceBytes& read) {
    const std::string_view bytes = read.bytes;
    // Turns an offset in the file into an index into the bytes read. It is clamped at both sides,
    // since a file that shrank gave fewer bytes than planned and substr throws on a start past the
    // end.
    auto at = [&](std::uint64_t offset) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(base::saturating_sub(offset, read.offset), bytes.size()));
    };
    if (piece.range.span) {
        return bytes.substr(0, at(std::min(base::saturating_add(piece.range.start, piece.budget), read.end)));
    }
    // Counts back from the end fixed at reading time, not from the current file size. If the first
    // packing read 3500 to 5000 and the budget is now 900, `from` is 4100 and the text starts at
    // index 600.
    const std::uint64_t from = base::saturating_sub(read.end, piece.budget);
    std::string_view text = bytes.substr(at(from));
    // A start inside the file may fall in the middle of a line, so everything up to the first line
    // feed goes, even if the cut happened to hit a line's start. Without any line feed nothing is
    // left. At offset 0 the first line is whole and stays.
    if (from > 0) {
        const std::size_t lf = text.find('\n');
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    }
    return text;
}

// The outcome of one piece in one packing.
struct PieceOutcome {
    // Exactly one of the two is set by pack_piece; pack_auto_report reads `kept` without a check
    // when `left_out` is empty.
    std::optional<PieceResult> kept;
    std::optional<std::string> left_out;
};

PieceOutcome pack_piece(const Piece& piece, const PieceBytes& read, std::uint64_t until_ms) {
    PieceOutcome out;
    const std::string_view text = budgeted_text(piece, read);
    FilteredPiece filtered = filter_piece_lines(text, piece.since_ms, until_ms);
    std::optional<std::uint64_t> fallback_since;
    // Decides whether the bounds themselves are off rather than the piece merely being old. With
    // bounds from 10:00 to 11:01 and every line stamped 14:00, the lines are too new and the
    // fallback applies. With every line stamped 08:00 it does not, and the piece is left out. When
    // since lies behind until no line can match, so any line rejected for its time is enough.
    const bool disagree = filtered.kept == 0 &&
                          ((piece.since_ms <= until_ms && filtered.too_new > 0) ||
                           (piece.since_ms > until_ms && filtered.too_old + filtered.too_new > 0));
    if (disagree) {
        const std::optional<std::uint64_t> newest = newest_usable_time(text);
        // Without a usable stamp this comes to 0, so the second filtering rejects no line for its
        // time and only key lines and orphans can still drop out.
        const std::uint64_t since = base::saturating_sub(newest.value_or(0), kLookbackMs);
        FilteredPiece second = filter_piece_lines(text, since, kMax);
        HLOG_DEBUG(kPackageTarget,
                   "diagnostics: auto: the time bounds admit none of a piece's lines and disagree with them (the "
                   "clock was changed); its own last half hour goes in instead",
                   {"file", piece.entry}, {"since_ms", piece.since_ms}, {"until_ms", until_ms},
                   {"too_old", filtered.too_old}, {"too_new", filtered.too_new},
                   {"newest_ms", newest ? fmt::format("Some({})", *newest) : std::string("None")},
                   {"kept", second.kept}, {"left_old", second.too_old}, {"key_lines", second.key_lines});
        // From here on the counts, the text and the reason for leaving the piece out all describe
        // the second filtering; the first one's counts survive only in the log line above.
        filtered = std::move(second);
        fallback_since = since;
    }
    // Lines logged at debug may carry secrets: the report's secrets mask
    // goes over what the filter kept, after its own counts were taken.
    (void)package::mask_in_place(filtered.text);
    HLOG_DEBUG(kPackageTarget, "diagnostics: auto: a piece's lines filtered (time bound, key lines, account folder)",
               {"file", piece.entry}, {"read", static_cast<std::uint64_t>(text.size())},
               {"kept_bytes", static_cast<std::uint64_t>(filtered.text.size())}, {"kept", filtered.kept},
               {"too_old", filtered.too_old}, {"too_new", filtered.too_new}, {"key_lines", filtered.key_lines},
               {"orphans", filtered.orphans}, {"masked", filtered.masked}, {"since_ms", piece.since_ms},
               {"fallback_since_ms", fallback_since ? fmt::format("Some({})", *fallback_since) : std::string("None")});
    if (filtered.text.empty()) {
        // "no_line_in_time" is given only if the first filtering stood and turned lines away for
        // their time. After a fallback, or when nothing but key lines and orphans was dropped, the
        // reason is "no_line_left".
        const char* why = !fallback_since && filtered.too_old + filtered.too_new > 0 ? "no_line_in_time" : "no_line_left";
        HLOG_DEBUG(kPackageTarget, "diagnostics: auto: nothing of a piece is left, left out", {"file", piece.entry},
                   {"why", why});
        out.left_out = why;
        return out;
    }
    PieceResult result;
    result.entry = zip::deflate_bytes(piece.entry, filtered.text, read.modified_s);
    const std::uint64_t file_size = read.file_size;
    json::Value file_bytes = nullptr;
    // Compares the text after filtering and masking with the whole file, not with the piece's
    // range. A 2000 byte text from a 9000 byte log records 9000; a text no shorter than its file
    // leaves "file_bytes" null.
    if (filtered.text.size() < file_size) {
        result.entry.truncated_from = file_size;
        file_bytes = file_size;
    }
    // "since" keeps the planned bound even after a fallback; the bound really used then follows in
    // "fallback_since".
    result.file = {{"name", piece.entry},
                   {"bytes", result.entry.size},
                   {"compressed", static_cast<std::uint64_t>(result.entry.data.size())},
                   {"source", piece.source},
                   {"part", piece.part},
                   {"file_bytes", file_bytes},
                   {"since", package::format_utc_seconds(piece.since_ms / 1000)},
                   {"lines", lines_object(filtered)}};
    if (fallback_since) {
        result.file.emplace_back("time_bounds", "inconsistent");
        result.file.emplace_back("fallback", "own_newest_line");
        result.file.emplace_back("fallback_since", package::format_utc_seconds(*fallback_since / 1000));
    }
    out.kept = std::move(result);
    return out;
}

json::Object fixed_file(const zip::ZipEntry& e) {
    return {{"name", e.name}, {"bytes", e.size}, {"compressed", static_cast<std::uint64_t>(e.data.size())}};
}

// A later key of the same name replaces an earlier one.
void put(json::Object& object, std::string key, json::Value value) {
    for (auto& [k, v] : object) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    object.emplace_back(std::move(key), std::move(value));
}

// The failed session's newest file whose header names it.
std::optional<std::string> session_file(const fs::path& logs, const std::string& session) {
    const std::string end = "_" + log_file::file_name_safe(session) + ".log";
    const fs::path folder = logs / log_file::kSessionsFolder;
    struct Candidate {
        log_file::CivilTime at;
        std::string name;
        std::uint64_t size;
    };
    std::optional<Candidate> best;
    for (const package::LogFile& f : package::list_log_files(folder, "the sessions folder")) {
        if (!f.name.ends_with(end)) continue;
        const auto at = log_file::parse_session_file_name(f.name);
        if (!at) continue;
        const auto header = package::read_session_log_header(folder / f.name);
        if (!header || *header != session) continue;
        Candidate c{*at, f.name, f.size};
        // Orders by the time in the file name, then by name and size so that the choice does not
        // depend on the listing's order. The tuple holds references, so both candidates must
        // outlive the comparison.
        auto key = [](const Candidate& x) {
            return std::tie(x.at.year, x.at.month, x.at.day, x.at.hour, x.at.minute, x.at.second, x.name, x.size);
        };
        if (!best || key(c) > key(*best)) best = std::move(c);
    }
    if (!best) return std::nullopt;
    return best->name;
}

}  // namespace

// Nullopt covers a failed status call as well as a missing file, a folder and a link; an empty log
// gives 0.
std::optional<std::uint64_t> log_file_size(const fs::path& logs, std::string_view name) {
    // A link is not a log, as the reading of it refuses one.
    auto st = platform::real_files().status(logs / name);
    if (!st || !st->exists || !st->is_regular || st->is_symlink) return std::nullopt;
    return st->size;
}

// Recognises the log by content, not by number: the bytes that end at the mark's length must equal
// the remembered last line. With a length of 5000 and a last line of 120 bytes, 4880 to 5000 are
// compared. A file shorter than the mark cannot hold it and is passed over. The result carries the
// file's present size, not the mark's length, together with the number it was found under.
std::optional<PlaceFound> find_previous_run_end(const fs::path& logs, const StartMark& mark, int n) {
    const std::string name = system_file_name(n);
    auto file = open_log_file(logs / name);
    if (!file) return std::nullopt;
    if (file->size() < mark.len) return std::nullopt;
    auto bytes = read_bytes(*file, base::saturating_sub(mark.len, mark.last_line.size()), mark.len);
    if (!bytes) {
        HLOG_DEBUG(kPackageTarget,
                   fmt::format("diagnostics: auto: a system log not read for the crash's place: {}", bytes.error()),
                   {"file", name});
        return std::nullopt;
    }
    if (*bytes != mark.last_line) return std::nullopt;
    return PlaceFound{file->size(), n};
}

// Scales by the compressed overshoot and takes a tenth off, since compressed size does not follow
// the budget exactly. A room of 600000 for 1200000 compressed bytes gives 0.45, and half of that
// from the fourth attempt on. The limit of 0.95 makes every retry smaller even if the room seems
// to suffice; a room of 0 gives 0. The caller must not pass zero compressed bytes, as that is the
// divisor.
double shrink_factor(std::uint64_t room, std::uint64_t logs_compressed, int attempt) {
    double f = static_cast<double>(room) / static_cast<double>(logs_compressed) * 0.9;
    if (attempt >= 4) f *= 0.5;
    return std::min(0.95, f);
}

namespace {

// Gathers what plan_pieces needs to know about the folder. No failure here stops the report: a
// missing log is an empty size, and an unreadable window is kept as an error text for log_plan to
// write out.
LogFolderFacts look_at_logs(const fs::path& logs, const AutoPackageRequest& request) {
    LogFolderFacts facts;
    for (int n = 0; n < static_cast<int>(facts.system_sizes.size()); ++n) {
        facts.system_sizes[static_cast<std::size_t>(n)] = log_file_size(logs, system_file_name(n));
    }
    if (request.start_mark) {
        // Stops at the first system log that matches, so the lowest number wins.
        for (int n = 0; n <= 3 && !facts.place; ++n) facts.place = find_previous_run_end(logs, *request.start_mark, n);
    }
    if (facts.place) {
        // The place is where the mark ends, not the size stored in facts.place. The window read is
        // the kBeforePlaceWindow bytes in front of it, or fewer near the file's start.
        const std::uint64_t place = request.start_mark->len;
        auto file = open_log_file(logs / system_file_name(facts.place->n));
        auto window = file ? read_bytes(*file, base::saturating_sub(place, kBeforePlaceWindow), place)
                           : std::expected<std::string, std::string>(std::unexpected(file.error()));
        if (window) {
            facts.before_place = std::move(*window);
        } else {
            facts.before_place_error = window.error();
        }
    }
    if (request.failed_session) {
        if (auto name = session_file(logs, *request.failed_session)) {
            // A session log that vanished since it was listed counts as 0 bytes. The size is taken
            // before the name is moved away in the next line.
            const auto size = log_file_size(logs / log_file::kSessionsFolder, *name).value_or(0);
            facts.session = LogFolderFacts::SessionFile{std::move(*name), size};
        }
    }
    return facts;
}

void log_plan(const AutoPackageRequest& request, const LogFolderFacts& facts, const PiecePlan& plan) {
    if (request.start_mark) {
        HLOG_DEBUG(kPackageTarget, "diagnostics: auto: where the previous run stopped writing, looked for in the system logs",
                   {"previous_len", request.start_mark->len},
                   {"found_in", facts.place ? system_file_name(facts.place->n) : std::string("None")});
    }
    // A place is only ever found from a start mark, so the mark can be dereferenced here without
    // another check.
    if (facts.place) {
        const std::string name = system_file_name(facts.place->n);
        if (facts.before_place_error) {
            HLOG_DEBUG(kPackageTarget,
                       fmt::format("diagnostics: auto: the line before the crash's place not read: {}",
                                   *facts.before_place_error),
                       {"file", name});
        }
        HLOG_DEBUG(kPackageTarget,
                   "diagnostics: auto: whether a launch rejected behind the previous run wrote the last line before "
                   "its place",
                   {"place", request.start_mark->len}, {"rejected", plan.rejected_launch_last});
        HLOG_DEBUG(kPackageTarget, "diagnostics: auto: a crash's lines go back from the previous run's last line",
                   {"last_line_ms", plan.last_line_ms ? fmt::format("Some({})", *plan.last_line_ms) : std::string("None")},
                   {"since_ms", plan.crash_since_ms});
    }
    if (request.failed_session && !facts.session) {
        HLOG_DEBUG(kPackageTarget,
                   "diagnostics: auto: no log file of the failed session (not written, gone, or its header names "
                   "another); none goes in",
                   {"session", *request.failed_session});
    }
}

}  // namespace

std::expected<package::ReportPackage, std::string> pack_auto_report(AutoPackageRequest request) {
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t now_s = request.now_ms / 1000;
    // The fixed entries and the config are compressed once, outside the packing loop, because
    // their content does not depend on the piece budgets. Only the logs can give way when the
    // report is too large.
    std::vector<zip::ZipEntry> fixed;
    for (const auto& [name, content] : request.entries) fixed.push_back(zip::deflate_bytes(name, content, now_s));
    package::ReportConfigEntry config = package::config_json_for_report(request.config_path, request.config);
    fixed.push_back(zip::deflate_bytes("config.json", config.text, now_s));
    std::uint64_t fixed_bytes = 0;
    for (const auto& e : fixed) fixed_bytes += zip::entry_cost(e);
    // Lines up to one minute ahead of the request's time still count as in time. The sum
    // saturates, so an extreme clock value cannot wrap to a small bound.
    const std::uint64_t until_ms = base::saturating_add(request.now_ms, std::uint64_t{60'000});

    PiecePlan plan;
    std::vector<PieceBytes> read;
    if (!request.logs_dir) {
        HLOG_DEBUG(kPackageTarget, "diagnostics: auto: no logs folder; the report carries no log");
    } else {
        const LogFolderFacts facts = look_at_logs(*request.logs_dir, request);
        plan = plan_pieces(request, facts);
        log_plan(request, facts, plan);
        // Each piece read once, at its first packing's budget.
        for (const Piece& piece : plan.pieces) {
            // An empty entry keeps read[i] matched to pieces[i]. Its bytes are never needed:
            // budgets only shrink from here, so the packing loop leaves this piece out each time
            // before it looks at them.
            if (piece.budget < kSmallestBudget) {
                read.emplace_back();
                continue;
            }
            read.push_back(read_piece(*request.logs_dir, piece, now_s));
            if (read.back().unreadable) {
                HLOG_WARN(kPackageTarget, fmt::format("diagnostics: auto: a log not read: {}", *read.back().unreadable),
                          {"file", piece.entry});
            }
        }
    }
    std::vector<Piece>& pieces = plan.pieces;
    const json::Object& report = plan.report;
    HLOG_DEBUG(kPackageTarget, "diagnostics: auto: what the report reads, and how much of each before compression",
               {"pieces", pieces_text(pieces)}, {"fixed_bytes", fixed_bytes}, {"cap", request.cap});

    // Each attempt builds its three lists afresh, since a smaller budget can turn a kept piece
    // into a left out one. Unreadable pieces stay so, because nothing is read from disk again.
    for (int attempt = 1; attempt <= kMostPackings; ++attempt) {
        std::vector<PieceResult> kept;
        std::vector<package::LeftOutFile> left_out;
        std::vector<package::UnreadableFile> unreadable;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const Piece& piece = pieces[i];
            // Shrinking can take a budget below the smallest useful one between attempts; the
            // piece then appears as "no_room" instead of as a tiny fragment.
            if (piece.budget < kSmallestBudget) {
                left_out.push_back({piece.entry, 0, "no_room"});
                continue;
            }
            if (read[i].unreadable) {
                unreadable.push_back({piece.entry, *read[i].unreadable});
                continue;
            }
            PieceOutcome r = pack_piece(piece, read[i], until_ms);
            if (r.left_out) {
                left_out.push_back({piece.entry, 0, *r.left_out});
            } else {
                kept.push_back(std::move(*r.kept));
            }
        }

        json::Object head{{"form", std::uint64_t{1}},
                          {"kind", "auto"},
                          {"packed_at", package::format_utc_seconds(now_s)},
                          {"cap_bytes", request.cap},
                          {"tries", static_cast<std::uint64_t>(attempt)}};
        json::Array files;
        for (const auto& e : fixed) files.emplace_back(fixed_file(e));
        for (const auto& k : kept) files.emplace_back(k.file);
        head.emplace_back("files", std::move(files));
        head.emplace_back("lookback_s", std::uint64_t{1800});
        json::Array left_json;
        for (const auto& l : left_out) left_json.emplace_back(json::Object{{"name", l.name}, {"why", l.why}});
        head.emplace_back("left_out", std::move(left_json));
        json::Array unreadable_json;
        for (const auto& u : unreadable) unreadable_json.emplace_back(json::Object{{"name", u.name}, {"error", u.error}});
        head.emplace_back("unreadable", std::move(unreadable_json));
        head.emplace_back("config", json::Value(config.summary));
        // The plan's fields go over the ones set above, and the request's own fields over both. A
        // caller that passes a name such as "files" therefore replaces that member.
        for (const auto& [k, v] : report) put(head, k, v);
        for (const auto& [k, v] : request.report_fields) put(head, k, v);
        const std::string report_text =
            json::to_string(package::sorted_members(json::Value(std::move(head))), json::Style::Pretty);
        // Compressed anew on each attempt because its text holds the attempt number and the lists
        // of this packing. Its size must be known before the total can be held against the cap.
        zip::ZipEntry report_entry = zip::deflate_bytes("report.json", report_text, now_s);

        std::uint64_t logs_compressed = 0;
        std::uint64_t logs_raw = 0;
        std::string per_file = "[";
        for (const auto& k : kept) {
            logs_compressed += zip::entry_cost(k.entry);
            logs_raw += k.entry.size;
            if (per_file.size() > 1) per_file += ", ";
            per_file += fmt::format("(\"{}\", {}, {})", k.entry.name, k.entry.size, k.entry.data.size());
        }
        per_file += "]";
        // report.json's own entry and the archive's end record.
        const std::uint64_t report_part = zip::entry_cost(report_entry) + zip::kEndRecordBytes;
        const std::uint64_t total = fixed_bytes + logs_compressed + report_part;
        HLOG_DEBUG(kPackageTarget, "diagnostics: auto: packed once; the zip's size against its cap",
                   {"attempt", static_cast<std::uint64_t>(attempt)}, {"total", total}, {"cap", request.cap},
                   {"logs_compressed", logs_compressed}, {"logs_raw", logs_raw}, {"per_file", per_file});
        if (total <= request.cap) {
            std::vector<zip::ZipEntry> entries;
            entries.push_back(std::move(report_entry));
            for (auto& e : fixed) entries.push_back(std::move(e));
            for (auto& k : kept) entries.push_back(std::move(k.entry));
            package::ReportPackage out;
            // The list, the raw size and the count are taken now because write_zip consumes the
            // entries.
            out.files = package::report_file_list(entries);
            for (const auto& e : entries) out.raw_bytes += e.size;
            const std::size_t count = entries.size();
            auto zip = zip::write_zip(std::move(entries));
            if (!zip) return std::unexpected(zip.error());
            // The total above is a sum of entry costs; the finished archive is measured as well,
            // so nothing over the cap is ever returned.
            if (zip->size() > request.cap) {
                return std::unexpected(fmt::format("the automatic report came to {} bytes, over its cap of {}",
                                                   zip->size(), request.cap));
            }
            out.zip = std::move(*zip);
            out.left_out = std::move(left_out);
            out.unreadable = std::move(unreadable);
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            HLOG_INFO(kPackageTarget, "diagnostics: auto: report packed", {"files", static_cast<std::uint64_t>(count)},
                      {"zip_bytes", static_cast<std::uint64_t>(out.zip.size())}, {"raw_bytes", out.raw_bytes},
                      {"attempts", static_cast<std::uint64_t>(attempt)},
                      {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())});
            return out;
        }
        // Without a kept log there is nothing to shrink, and shrink_factor would divide by zero.
        if (logs_compressed > 0) {
            const std::uint64_t room =
                base::saturating_sub(request.cap, report_part + fixed_bytes + kSmallestBudget);
            const double factor = shrink_factor(room, logs_compressed, attempt);
            // Spans and tails shrink by the same factor, rounded down: 400000 at 0.45 becomes
            // about 180000. The budget counts bytes before compression while the factor comes from
            // compressed sizes, so several rounds may be needed.
            for (Piece& p : pieces) p.budget = static_cast<std::uint64_t>(static_cast<double>(p.budget) * factor);
            HLOG_DEBUG(kPackageTarget, "diagnostics: auto: over the cap; every tail shrinks and the report is packed again",
                       {"attempt", static_cast<std::uint64_t>(attempt)}, {"factor", factor}, {"room", room});
        }
    }
    return std::unexpected(
        fmt::format("the automatic report does not fit {} bytes after {} tries", request.cap, kMostPackings));
}

}  // namespace halvern::app::diagnostics::auto_reports
