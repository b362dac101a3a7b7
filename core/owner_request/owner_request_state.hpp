#pragma once
// The owner request in flight (make a person owner, unbind the owner, allow
// a device on this PC) and the outcome rows the window shows, as the
// agent's shared status holds them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::owner_request {

using transport::signaling::OwnerRequestKind;

enum class OwnerRequestStage : std::uint8_t { Asked, Pending, Cancelling, Rechecking };

struct OwnerRequestInFlight {
    OwnerRequestKind kind = OwnerRequestKind::MakeOwner;
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> request_id;  // once the backend named it
    OwnerRequestStage stage = OwnerRequestStage::Asked;
    base::Instant since{};
};

struct OwnerRequestOutcome {
    OwnerRequestKind kind = OwnerRequestKind::MakeOwner;
    std::int64_t telegram_user_id = 0;
    std::string outcome;  // what became of it, a short code
    base::Instant at{};
};

struct OwnerRequestState {
    std::optional<OwnerRequestInFlight> in_flight;
    std::vector<OwnerRequestOutcome> rows;
};

}  // namespace halvern::core::owner_request
