/*
 * Keeps the scripted replies, body limit, clock offset, seen nonces and stored reports of the
 * diagnostics endpoint behind one mutex, with one condition variable for threads that wait on
 * progress. The scripting side queues replies and changes settings; the serving side counts a
 * request, takes the next reply, tests the nonce and stores the report. Counting a request comes
 * first, because that step also loads a control file, whose replies and limits can then apply to
 * the same request.
 */
#include "tools/devbackend/report_desk.hpp"

#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/durable.hpp"
#include "tools/devbackend/log_target.hpp"
#include "tools/devbackend/unix_time.hpp"

namespace halvern::devbackend {

void ReportDesk::set_too_large_above(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    too_large_above_ = bytes;
}

void ReportDesk::set_clock_offset(std::chrono::milliseconds offset) {
    std::lock_guard lock(mutex_);
    offset_ = offset;
}

void ReportDesk::push(ReportReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

void ReportDesk::release_slow() {
    std::lock_guard lock(mutex_);
    slow_released_ = true;
}

void ReportDesk::set_reports_dir(std::filesystem::path dir) {
    std::lock_guard lock(mutex_);
    dir_ = std::move(dir);
}

std::vector<StoredReport> ReportDesk::stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

int ReportDesk::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool ReportDesk::wait_requests(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Returns at once when the count is already reached, since the predicate is tested before
    // sleeping; false means the limit passed first.
    return changed_.wait_for(lock, limit, [&] { return requests_ >= n; });
}

bool ReportDesk::wait_stored(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stored_.size() >= n; });
}

std::optional<ReportReply> ReportDesk::next_reply() {
    std::lock_guard lock(mutex_);
    if (replies_.empty()) return std::nullopt;
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
}

void ReportDesk::note_request() {
    std::lock_guard lock(mutex_);
    // Runs before the count rises, so a thread woken by the new count finds the file's settings
    // already in force.
    if (dir_) take_control_file();
    ++requests_;
    changed_.notify_all();
}

bool ReportDesk::take_slow_release() {
    std::lock_guard lock(mutex_);
    // Reading clears the flag: two releases before one take let only one slow request through.
    return std::exchange(slow_released_, false);
}

std::optional<std::uint64_t> ReportDesk::too_large_above() const {
    std::lock_guard lock(mutex_);
    return too_large_above_;
}

std::int64_t ReportDesk::server_now_ms() const {
    std::lock_guard lock(mutex_);
    // A positive offset puts the server ahead: 600000 makes it ten minutes fast, outside the
    // five-minute window for a correctly timed client.
    return now_unix_ms() + offset_.count();
}

void ReportDesk::take_control_file() {
    const auto path = *dir_ / "next.json";
    std::ifstream in(path);
    if (!in) return;
    auto j = nlohmann::json::parse(in, nullptr, false);
    in.close();
    std::error_code ec;
    // Removed before its content is judged, so a file that does not parse is consumed too and
    // changes nothing.
    std::filesystem::remove(path, ec);
    if (!j.is_object()) return;
    if (auto it = j.find("too_large_above"); it != j.end()) {
        // A missing key keeps the current limit, while null, or anything but an unsigned number,
        // lifts it.
        too_large_above_ = it->is_number_unsigned() ? std::optional(it->get<std::uint64_t>()) : std::nullopt;
    }
    if (auto it = j.find("clock_offset_ms"); it != j.end() && it->is_number_integer()) {
        offset_ = std::chrono::milliseconds(it->get<std::int64_t>());
    }
    if (auto it = j.find("replies"); it != j.end() && it->is_array()) {
        for (const auto& r : *it) {
            ReportReply reply;
            reply.status = r.value("status", 201u);
            reply.body = r.value("body", std::string());
            const std::string kind = r.value("kind", std::string());
            if (kind == "silent_end") reply.kind = ReportReply::Kind::SilentEnd;
            if (kind == "no_answer") reply.kind = ReportReply::Kind::NoAnswer;
            if (auto h = r.find("headers"); h != r.end() && h->is_object()) {
                for (const auto& [n, v] : h->items()) {
                    if (v.is_string()) reply.headers.emplace_back(n, v.get<std::string>());
                }
            }
            replies_.push_back(std::move(reply));
        }
    }
}

bool ReportDesk::fresh_nonce(const std::string& nonce) {
    std::lock_guard lock(mutex_);
    // Asking also records the nonce, so a second call with the same one gives false whatever
    // became of the first request.
    return nonces_.insert(nonce).second;
}

std::string ReportDesk::store(StoredReport report) {
    std::lock_guard lock(mutex_);
    // Numbered from the count, so the third report is "r-3"; ids stay unique within a desk because
    // stored reports are not removed.
    report.report_id = fmt::format("r-{}", stored_.size() + 1);
    if (dir_) {
        std::error_code ec;
        std::filesystem::create_directories(*dir_, ec);
        // Each file appears whole, the record after the zip: a test that
        // sees the record reads both.
        nlohmann::json record{{"report_id", report.report_id}, {"device_id", report.device_id},
                              {"meta", report.meta}, {"headers", nlohmann::json::array()}};
        for (const auto& [n, v] : report.headers) record["headers"].push_back({n, v});
        auto written = platform::replace_record(platform::real_files(), *dir_ / (report.report_id + ".zip"), report.zip);
        // Skipped when the zip failed, so no record appears without its zip. A failure is only
        // logged: the report is still kept in memory and gets its id.
        if (written) written = platform::replace_record(platform::real_files(), *dir_ / (report.report_id + ".json"), record.dump(2));
        if (!written) {
            HLOG_WARN(kTarget, "devbackend reports: a stored report could not be written", {"report", report.report_id},
                      {"error", written.error().display()});
        }
    }
    // Added after the file writes, so whoever wakes from waiting on the stored count need not wait
    // for the files as well.
    stored_.push_back(report);
    changed_.notify_all();
    return report.report_id;
}

}  // namespace halvern::devbackend
