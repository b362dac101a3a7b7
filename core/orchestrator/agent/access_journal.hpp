#pragma once
// Access and device-key events in the connection journal and, for some, to
// the desktop side as toasts: binding events (granted, invited, revoked, an
// attempt on pause), another device's attempt, a change of the PC's
// parties. Without a journal (the command line) the entries are skipped and
// the desktop events still go.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/agent/admission_records.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/state/records/journal/entry.hpp"
#include "core/state/records/journal/sessions.hpp"
#include "core/state/text/key_id.hpp"

namespace halvern::core::agent {

struct Agent;

// A binding event; none without a journal. Names given by the caller win;
// else the person's last journal entry lends its names; else the id.
[[nodiscard]] std::optional<journal::BatchEvent> journal_event(journal::Journal* journal, journal::EntryKind kind,
                                                               std::int64_t telegram_user_id,
                                                               const std::optional<std::string>& first_name,
                                                               const std::optional<std::string>& username);
void journal_key_event(Agent& agent, journal::EntryKind kind, std::int64_t telegram_user_id,
                       const std::optional<std::string>& first_name, const std::optional<std::string>& username);

// A session request refused before its session began (a busy PC): a
// session entry of the request's person that ended at once with `reason`.
// Nothing when the request is gone or there is no journal.
void journal_refused_session(Agent& agent, std::string_view session, std::string_view reason);

struct OtherAttempt {
    text::KeyId key;
    std::string reason;
    std::int64_t telegram_user_id = 0;
};
void journal_other_attempt(Agent& agent, const OtherAttempt& attempt);

// One party delegation of the list.
struct PartyDelegation {
    std::string party_id;
    std::string party;  // its own text
    text::KeyId leader_key;
    std::int64_t leader_user = 0;
    std::optional<std::string> leader_first_name;
    std::optional<std::string> leader_username;
};
enum class PartyChange : std::uint8_t { Added, LeaderChanged, Left };
// `strict` counts for Added; `left_by` for Left.
void party_change(Agent& agent, const PartyDelegation& delegation, PartyChange change, bool strict,
                  std::optional<PartyLeftBy> left_by);

// An admission key event: journaled, told to the desktop, or logged.
void journal_admission_event(Agent& agent, const AdmissionKeyEvent& event);

// Whether a landed key deserves a «new device» toast, and its sending.
void new_device_toast(Agent& agent, const KeyRecord& record, std::string_view ground, bool guest_new_device,
                      const TrustedDevice& trusted_device, const std::optional<TrustedDevice>& by_device);

// The party's own text cleaned for showing.
[[nodiscard]] std::string party_display_name(std::string_view party);

}  // namespace halvern::core::agent
