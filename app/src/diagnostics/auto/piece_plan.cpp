#include "app/src/diagnostics/auto/piece_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/src/diagnostics/auto/line_filter.hpp"
#include "app/src/logs/log_file/retention.hpp"
#include "app/src/logs/log_file/system_log.hpp"
#include "base/saturating.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

namespace json = base::json;

constexpr std::string_view kRejectedLaunch = " halvern_app_lib::instance_probe: instance probe: launch rejected";


// The last stamped line of a window, walking back from its end.
std::optional<std::string_view> last_stamped_line(std::string_view window) {
    std::size_t end = window.size();
    while (end > 0) {
        std::size_t start = window.rfind('\n', end - 1);
        // A line ends at its line feed; the text behind the last one is a line too.
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        const std::string_view line = window.substr(from, end - from);
        if (parse_line_time(line)) return line;
        if (start == std::string_view::npos) break;
        end = start;
    }
    return std::nullopt;
}

void plan_crash_pieces(const AutoPackageRequest& request, const LogFolderFacts& facts, std::uint64_t default_since,
                       PiecePlan& plan) {
    const StartMark& mark = *request.start_mark;
    const PlaceFound& place = *facts.place;
    const std::string name = system_file_name(place.n);
    if (facts.before_place) {
        if (const auto line = last_stamped_line(*facts.before_place)) {
            plan.rejected_launch_last = line->find(kRejectedLaunch) != std::string_view::npos;
            plan.last_line_ms = parse_line_time(*line);
        }
    }
    plan.crash_since_ms =
        plan.last_line_ms ? base::saturating_sub(*plan.last_line_ms, kLookbackMs) : default_since;
    plan.report.emplace_back("crash_place",
                             json::Object{{"file", name},
                                          {"offset", mark.len},
                                          {"last_line_ms", plan.last_line_ms ? json::Value(*plan.last_line_ms)
                                                                             : json::Value(nullptr)}});
    plan.report.emplace_back("previous_run_ends_with_rejected_launch", plan.rejected_launch_last);

    plan.pieces.push_back({"system.previous-run.log", name, {0, mark.len, false}, "previous_run_end",
                           request.system_log_limit, plan.crash_since_ms});
    if (mark.len < request.system_log_limit && place.n < 3) {
        if (auto size = facts.system_sizes[static_cast<std::size_t>(place.n + 1)]) {
            plan.pieces.push_back({"system.previous-run.older.log", system_file_name(place.n + 1), {0, *size, false},
                                   "previous_run_older", request.system_log_limit - mark.len, plan.crash_since_ms});
        }
    }
    // This run's first lines follow the place in its file, or open the newer
    // file when the place ends its file (the log was rotated between).
    if (place.n == 0 || mark.len < place.file_len) {
        plan.pieces.push_back({"system.this-run.log", name, {mark.len, place.file_len, true}, "this_run_start",
                               request.this_run_start_limit, plan.crash_since_ms});
    } else if (auto size = facts.system_sizes[static_cast<std::size_t>(place.n - 1)]) {
        plan.pieces.push_back({"system.this-run.log", system_file_name(place.n - 1), {0, *size, true},
                               "this_run_start", request.this_run_start_limit, plan.crash_since_ms});
    }
}

void plan_tails(const AutoPackageRequest& request, const LogFolderFacts& facts, std::uint64_t default_since,
                PiecePlan& plan) {
    if (request.start_mark) plan.report.emplace_back("crash_place", "not_found");
    const auto& tail = facts.system_sizes[0];
    const bool has_tail = tail && *tail > 0;
    if (has_tail) {
        plan.pieces.push_back(
            {"system.log", "system.log", {0, *tail, false}, "tail", request.system_log_limit, default_since});
    }
    if (!has_tail || *tail < request.system_log_limit) {
        if (const auto& older = facts.system_sizes[1]) {
            plan.pieces.push_back({"system.1.log", "system.1.log", {0, *older, false}, "older_tail",
                                   request.system_log_limit - (has_tail ? *tail : 0), default_since});
        }
    }
}

}  // namespace

std::string system_file_name(int n) {
    return n == 0 ? std::string(log_file::kSystemLogName) : fmt::format("system.{}.log", n);
}

PiecePlan plan_pieces(const AutoPackageRequest& request, const LogFolderFacts& facts) {
    PiecePlan plan;
    if (!request.logs_dir) return plan;
    const std::uint64_t default_since = base::saturating_sub(std::min(request.now_ms, request.event_ms), kLookbackMs);
    plan.crash_since_ms = default_since;
    if (request.start_mark && facts.place) {
        plan_crash_pieces(request, facts, default_since, plan);
    } else {
        plan_tails(request, facts, default_since, plan);
    }
    if (request.failed_session) {
        if (facts.session) {
            const std::string source = fmt::format("{}/{}", log_file::kSessionsFolder, facts.session->name);
            plan.pieces.push_back({source, source, {0, facts.session->size, false}, "session_tail",
                                   request.session_log_limit, default_since});
        } else {
            plan.report.emplace_back("session_file", "not_found");
        }
    }
    return plan;
}

std::string pieces_text(const std::vector<Piece>& pieces) {
    std::string out = "[";
    for (const Piece& p : pieces) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("(\"{}\", \"{}\", {})", p.entry, p.part, p.budget);
    }
    return out + "]";
}

}  // namespace halvern::app::diagnostics::auto_reports
