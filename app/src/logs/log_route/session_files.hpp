#pragma once
// Each viewer session's own log file, from the admission of its start (its
// place among the sessions the PC runs) until a little after its end and
// its last task: the record in the router, the hooks the agent calls, the
// file's name and first line, the notes into the other running sessions'
// files, and the close. A request takes its own lines from its acceptance,
// held in memory until its start is admitted and then written first into
// its file; a request never admitted keeps none of them (the summary of
// not_admitted.hpp counts it). Only once its session started does its file
// share the lines that name no session.
//
// A record is due to close once it has ended and its deadline passed:
//   the last task stopped (tail done)     later of end + teardown and tail done   "finished"
//   started, the last task still running  end + tail_max                          "tail_timeout"
//   never started, no tail                end + teardown                          "not_started"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/logs/log_route/router.hpp"
#include "core/orchestrator/agent/neighbours.hpp"

namespace halvern::app::log_route {

// YYYY-MM-DD_HH-MM-SS_TAG.log for a local time and a session id.
[[nodiscard]] std::string session_file_name(const log_file::CivilTime& at, std::string_view session_id);

// The writer's item that opens a record's file; `reason` is
// "request_accepted" or "log_switched_on".
[[nodiscard]] log_file::OpenSession build_open_session_file(const RouterShared& router, const SessionLogEntry& record,
                                                            std::string_view level_text, std::string_view alongside,
                                                            std::string_view reason);

// Sends the close of a record that has a file (with its details while the
// per-session files are on); the record is consumed. False only when the
// writer is gone.
bool close_session_file(const WriterHandle* writer, bool on, SessionLogEntry record, std::string_view close_reason,
                        base::Instant now);

// The close reason of a due record.
[[nodiscard]] std::string_view close_reason_of(const SessionLogEntry& record);

// Gives a file to every record that has none; with the state lock held.
std::uint64_t open_live_session_files(const RouterShared& router, RouterState& state, base::Instant now);

// The four hooks (each takes the state lock for its work and logs after
// releasing it).
void session_log_accepted(RouterShared& router, std::string_view session_id, std::int64_t telegram_user_id);
// The start took its place: the file opens ("request_accepted") with what
// the request held, or what it held goes to the system log without one.
void session_log_admitted(RouterShared& router, std::string_view session_id);
// A request refused before it was accepted: counted for the summary.
void session_log_refused(RouterShared& router, std::int64_t telegram_user_id, std::string_view reason);
// A message of `kind` for a request refused or ended before admission, come
// later: counted for the summary, by the person who asked when known.
void session_log_late(RouterShared& router, std::optional<std::int64_t> telegram_user_id, std::string_view kind);
void session_log_started(RouterShared& router, std::string_view session_id);
void session_log_ended(RouterShared& router, std::string_view session_id, std::string_view reason);
void session_log_tail_done(RouterShared& router, std::string_view session_id);

// The router as the orchestrator's hooks.
class RouterHooks final : public core::agent::SessionLogHooks {
public:
    explicit RouterHooks(std::shared_ptr<RouterShared> router) : router_(std::move(router)) {}
    void session_log_accepted(std::string_view session_id, std::int64_t telegram_user_id) override;
    void session_log_admitted(std::string_view session_id) override;
    void session_log_refused(std::int64_t telegram_user_id, std::string_view reason) override;
    void session_log_late(std::optional<std::int64_t> telegram_user_id, std::string_view kind) override;
    void session_log_started(std::string_view session_id) override;
    void session_log_ended(std::string_view session_id, std::string_view reason) override;
    void session_log_tail_done(std::string_view session_id) override;

private:
    std::shared_ptr<RouterShared> router_;
};

}  // namespace halvern::app::log_route
