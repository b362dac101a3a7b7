#pragma once
// The orchestrator's `Admission` seat backed by the admission and the
// trusted devices. The orchestrator's table of requests is a view of the
// admission's requested sessions: rebuilt on every read, and the requests
// the orchestrator erased from it leave the admission at the next call.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/admission/admission.hpp"
#include "core/admission/neighbours.hpp"
#include "core/agent/neighbours.hpp"
#include "core/trusted/state.hpp"

namespace halvern::core::admission {

class AgentAdmission final : public agent::Admission {
public:
    // `unix_now`: the wall clock in milliseconds, for the binding rule.
    AgentAdmission(admission::Admission& admission, trusted::TrustedState& trusted, AdmissionNeighbours& neighbours,
                   std::function<std::int64_t()> unix_now);

    void session_ended(std::string_view session) override;
    [[nodiscard]] std::optional<agent::AdmissionMode> refusal_key_mode(std::string_view code) override;
    [[nodiscard]] bool first_offer_decided(std::string_view session) override;
    [[nodiscard]] std::uint64_t count_unknown_sessions() override;
    void on_file_job_done(TrustedJobResult result, std::uint64_t unknown_sessions,
                          journal::Journal* journal) override;
    void set_pairing_panel_open(bool open, std::string_view why) override;
    [[nodiscard]] std::vector<AdmissionEntry>& table() override;
    void sessions_changed(std::uint64_t counting) override;
    void binding_rule(std::string_view why, std::set<std::int64_t>& people_taken, bool& keys_denied) override;

private:
    // Requests erased from the table leave the admission.
    void take_back_table();

    admission::Admission& admission_;
    trusted::TrustedState& trusted_;
    AdmissionNeighbours& neighbours_;
    std::function<std::int64_t()> unix_now_;
    std::vector<AdmissionEntry> table_;
    std::set<std::string> shown_;  // the sessions the last table held
};

}  // namespace halvern::core::admission
