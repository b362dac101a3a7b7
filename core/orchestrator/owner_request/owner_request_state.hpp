#pragma once
// The owner request in flight (make a person owner, unbind the owner, allow
// a device on this PC), the outcome rows the window shows on the people's
// rows, and the names kept for a pc_allow, as the agent's shared status
// holds them. Times are wall-clock Unix milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::owner_request {

using transport::signaling::OwnerRequestKind;
using transport::signaling::Role;

enum class OwnerRequestStage : std::uint8_t { Asked, Pending, Cancelling, Rechecking };
enum class OwnerRequestOutcome : std::uint8_t { Confirmed, Declined, Expired, Cancelled, Busy, RateLimited, Failed };

// "asked", "pending", …; "confirmed", "declined", …
[[nodiscard]] std::string_view stage_name(OwnerRequestStage stage);
[[nodiscard]] std::string_view outcome_name(OwnerRequestOutcome outcome);

struct PersonNames {
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    friend bool operator==(const PersonNames&, const PersonNames&) = default;
};

// A person bound to this PC, as the backend's binding list names them.
struct BoundPerson {
    std::int64_t telegram_user_id = 0;
    std::optional<Role> role;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
};

struct OwnerRequestInFlight {
    std::optional<std::uint64_t> expires_at = std::nullopt;  // the owner's deadline, as the backend gave it
    std::optional<std::string> request_id = std::nullopt;    // once the backend opened it
    std::optional<PersonNames> names = std::nullopt;         // for a pc_allow row
    std::int64_t telegram_user_id = 0;
    std::uint64_t since = 0;  // when the current stage began
    OwnerRequestKind kind = OwnerRequestKind::MakeOwner;
    OwnerRequestStage stage = OwnerRequestStage::Asked;
};

struct OwnerRequestRow {
    std::optional<PersonNames> names;
    std::int64_t telegram_user_id = 0;
    std::uint64_t until = 0;  // shown until then
    OwnerRequestKind kind = OwnerRequestKind::MakeOwner;
    OwnerRequestOutcome outcome = OwnerRequestOutcome::Failed;
};

// The person last allowed on this PC, for a pc_allow row the backend may open.
struct PcAllowNames {
    std::int64_t telegram_user_id = 0;
    PersonNames names;
};

struct OwnerRequestState {
    std::optional<OwnerRequestInFlight> in_flight;
    std::vector<OwnerRequestRow> rows;  // at most one a person
    std::optional<PcAllowNames> pc_allow_names;
};

}  // namespace halvern::core::owner_request
