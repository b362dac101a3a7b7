#include "app/src/start/wiring/admission_link/agent_admission.hpp"

#include "base/log/log.hpp"
#include "core/admission/admission/pairing.hpp"
#include "core/admission/trusted/job_done.hpp"

namespace halvern::core::admission {

AgentAdmission::AgentAdmission(admission::Admission& admission, trusted::TrustedState& trusted,
                               AdmissionNeighbours& neighbours, std::function<std::int64_t()> unix_now,
                               std::function<std::uint64_t()> agent_now)
    : admission_(admission),
      trusted_(trusted),
      neighbours_(neighbours),
      unix_now_(std::move(unix_now)),
      agent_now_(std::move(agent_now)) {
    // The trusted devices' runner and landings read the same clocks.
    if (!trusted_.unix_now) trusted_.unix_now = unix_now_;
    if (!trusted_.agent_now) trusted_.agent_now = agent_now_;
}

void AgentAdmission::take_back_table() {
    std::set<std::string> kept;
    for (const AdmissionEntry& e : table_) kept.insert(e.session);
    for (const std::string& s : shown_) {
        if (!kept.contains(s)) admission::session_ended(admission_, s);
    }
    shown_ = std::move(kept);
}

void AgentAdmission::session_ended(std::string_view session) {
    take_back_table();
    admission::session_ended(admission_, session);
}

std::optional<agent::AdmissionMode> AgentAdmission::refusal_key_mode(std::string_view code) {
    return admission::refusal_key_mode(trusted_.store, code);
}

bool AgentAdmission::first_offer_decided(std::string_view session) {
    take_back_table();
    auto it = admission_.requested.find(session);
    return it != admission_.requested.end() && it->second.decided_offer;
}

std::uint64_t AgentAdmission::count_unknown_sessions() {
    take_back_table();
    return admission::count_unknown_sessions(admission_, neighbours_.running_sessions());
}

void AgentAdmission::on_file_job_done(TrustedJobResult result, std::uint64_t unknown_sessions,
                                      journal::Journal* journal) {
    take_back_table();
    admission_.unknown_sessions = unknown_sessions;
    HLOG_DEBUG(kAdmissionTarget, "admission: a trusted-devices file job reported", {"job", result.job},
               {"kind", result.kind_name()}, {"unknown", unknown_sessions});
    trusted::on_file_job_done(trusted_, std::move(result), admission_.window_count(), journal);
    admission_.hand_on_window_count();
}

void AgentAdmission::set_pairing_panel_open(bool open, std::string_view why) {
    const bool was_open = admission_.pairs.key_window != KeyWindow::NoPanel;
    if (was_open == open) return;
    pairing_panel(admission_, open, trusted_.epoch);
    HLOG_DEBUG(kAdmissionTarget, open ? "admission: the pairing panel opened" : "admission: the pairing panel closed",
               {"why", why}, {"token", trusted_.epoch});
}

std::vector<AdmissionEntry>& AgentAdmission::table() {
    take_back_table();
    table_.clear();
    for (const auto& [id, s] : admission_.requested) {
        AdmissionEntry e;
        e.session = id;
        if (s.proved) e.key_id = s.proved->key_id;
        e.decided = s.decided_offer;
        e.proof = s.verdict.code;
        e.proof_detail = s.verdict.detail;
        e.counts = s.counts;
        table_.push_back(std::move(e));
    }
    shown_.clear();
    for (const AdmissionEntry& e : table_) shown_.insert(e.session);
    return table_;
}

void AgentAdmission::sessions_changed(std::uint64_t counting) {
    take_back_table();
    trusted::sessions_changed(trusted_, counting);
}

void AgentAdmission::binding_rule(std::string_view why, std::set<std::int64_t>& people_taken, bool& keys_denied) {
    trusted::run_binding_rule(trusted_, why, unix_now_());
    people_taken.insert(trusted_.taken.begin(), trusted_.taken.end());
    trusted_.taken.clear();
    keys_denied = keys_denied || trusted_.keys_denied;
    trusted_.keys_denied = false;
}

}  // namespace halvern::core::admission
