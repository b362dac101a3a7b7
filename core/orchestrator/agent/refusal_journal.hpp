#pragma once
// Strict-mode refusals in the connection journal: only refusals with a
// journal kind, only of people the PC can name (by the key's record or the
// current binding list), once per person, kind and reason each hour, and at
// most 30 entries in any hour: the backend can name anyone, and a viewer
// can retry quickly.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/time.hpp"
#include "core/orchestrator/agent/admission_records.hpp"
#include "core/state/records/journal/entry.hpp"

namespace halvern::core::agent {

struct Agent;

inline constexpr base::Duration kRefusalMemory = std::chrono::seconds(3600);
inline constexpr std::size_t kRefusalsPerHour = 30;
inline constexpr std::size_t kRefusalsRemembered = 256;

struct RefusalJournalBook {
    // (kind, telegram user id, journal reason) with when it was journaled.
    std::map<std::tuple<journal::EntryKind, std::int64_t, std::optional<std::string>>, base::Instant> remembered;
    std::deque<base::Instant> this_hour;  // oldest first
};

struct RefusalKind {
    journal::EntryKind kind;
    std::optional<std::string_view> reason;
};
// The journal kind and reason of a refusal verdict; none when it has none.
[[nodiscard]] std::optional<RefusalKind> refusal_journal_kind(const Verdict& verdict);

// Journals one refusal or logs why not. `proof_key`: the key of the offer's
// proof, when it carried one that parsed.
void journal_refusal(Agent& agent, std::string_view session, const Verdict& verdict,
                     const std::optional<text::KeyId>& proof_key);

}  // namespace halvern::core::agent
