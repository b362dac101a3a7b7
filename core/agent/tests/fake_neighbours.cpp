#include "core/agent/tests/fake_neighbours.hpp"

#include <fmt/core.h>

#include "core/relay/relay.hpp"

namespace halvern::core::agent::testing {

std::size_t CallLog::count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
}

void FakeDriverSession::mark_input_refused(std::string_view why) {
    log_->calls.push_back(fmt::format("mark_input_refused {}", why));
    refused = true;
}

ReportOutcome FakeDriverSession::final_report(const Outbox& outbox, std::string_view session) {
    log_->calls.push_back(fmt::format("final_report {}", session));
    if (reported) return ReportOutcome::AfterFinal;
    reported = true;
    AgentToServer stats{AgentToServer::SessionStats{std::string(session), {}, true}};
    return relay::send_or_hold(outbox, std::move(stats)) ? ReportOutcome::Sent : ReportOutcome::OutboxGone;
}

TeardownEntry FakeDriverSession::start_input_end(std::string_view session) {
    log_->calls.push_back(fmt::format("input_end {}", session));
    TeardownEntry entry{JobInfo{std::string(session), "input-end", "-"}};
    jobs_done.push_back(entry.done);
    return entry;
}

void FakeDriverSession::start_capture_stop(std::string_view session, RunningTeardowns& jobs) {
    log_->calls.push_back(fmt::format("capture_stop {}", session));
    TeardownEntry entry{JobInfo{std::string(session), "capture-stop", "-"}};
    jobs_done.push_back(entry.done);
    prune_ended_sessions(jobs, std::move(entry));
}

void FakeSessionDriver::game_settings_changed(const GameOnlyPolicy& policy, std::string_view reason) {
    log_->calls.push_back(fmt::format("game_settings_changed {} {} {}", policy.game_only, policy.game_only_for_guests,
                                      reason));
}

void FakeSessionDriver::game_access_session_ended(std::string_view session) {
    log_->calls.push_back(fmt::format("game_access_ended {}", session));
}

void FakeSessionDriver::session_connected(std::string_view session) {
    log_->calls.push_back(fmt::format("session_connected {}", session));
}

void FakeSessionDriver::offload_input_end(std::string_view session, std::int64_t telegram_user_id,
                                          DriverSession& parts, RunningTeardowns& jobs) {
    log_->calls.push_back(fmt::format("offload_input_end {} {}", session, telegram_user_id));
    parts.mark_input_refused("the orchestrator ended");
    prune_ended_sessions(jobs, parts.start_input_end(session));
    parts.start_capture_stop(session, jobs);
}

void FakeAdmission::session_ended(std::string_view session) {
    log_->calls.push_back(fmt::format("admission_session_ended {}", session));
    sessions.erase(std::string(session));
    std::erase_if(entries, [&](const AdmissionEntry& e) { return e.session == session; });
}

void FakeAdmission::binding_rule(std::string_view why, std::set<std::int64_t>& people_taken, bool& keys_denied) {
    log_->calls.push_back(fmt::format("binding_rule {}", why));
    people_taken.insert(rule_takes.begin(), rule_takes.end());
    keys_denied = keys_denied || rule_denies;
}

std::optional<AdmissionMode> FakeAdmission::refusal_key_mode(std::string_view code) {
    auto found = modes.find(std::string(code));
    if (found == modes.end()) return std::nullopt;
    return found->second;
}

bool FakeAdmission::first_offer_decided(std::string_view session) { return decided.contains(std::string(session)); }

std::uint64_t FakeAdmission::count_unknown_sessions() { return unknown; }

void FakeAdmission::on_file_job_done(TrustedJobResult result, std::uint64_t unknown_sessions, journal::Journal*) {
    log_->calls.push_back(fmt::format("file_job_done {} {}", result.job, unknown_sessions));
    jobs_done.push_back(result.job);
}

void FakeAdmission::set_pairing_panel_open(bool open, std::string_view why) {
    log_->calls.push_back(fmt::format("panel {} {}", open, why));
}

std::optional<NonceBatch> FakeKeyStore::issue_batch(std::uint64_t now_ms) {
    asked_at_ms.push_back(now_ms);
    if (random_fails) return std::nullopt;
    ++batches;
    NonceBatch batch{batches, {}};
    for (int i = 0; i < 4; ++i) batch.nonces.push_back(fmt::format("nonce{}-{}", batches, i));
    return batch;
}

}  // namespace halvern::core::agent::testing
