#pragma once
// Approvals given on this PC with «Разрешить», per person, kept until the
// person's binding is heard of (so the journal says `granted`, not
// `invited`, and no new-guest toast fires) or their time runs out. The
// backend's word on a pc_allow owner request renews, keeps or ends them.
// Orchestrator task only; nothing is kept on disk.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/time.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::pairing {

using transport::signaling::OwnerRequestStatus;

struct PcAllowApproval {
    std::string request_id;  // may be empty
    base::Instant until{};
};

class PcAllowApprovals {
public:
    static constexpr auto kKeep = std::chrono::seconds(120);
    static constexpr auto kOwnerGrace = std::chrono::seconds(90);
    // More people than this: the approval that ends first goes.
    static constexpr std::size_t kMax = 64;

    // A «Разрешить» or «Отклонить» answered on this PC.
    void remember_pair_answer_on_pc(std::int64_t telegram_user_id, std::string_view request_id, bool approved,
                                    base::Instant now);
    // Drops every approval whose time has passed.
    void forget_pc_allow(base::Instant now);
    std::optional<PcAllowApproval> take_pc_allow(std::int64_t telegram_user_id);
    // Drops the approvals given to this request; whether there were any.
    bool forget_request(std::string_view request_id);
    // Replaces and gives the person's earlier approval.
    std::optional<PcAllowApproval> keep_pc_allow(std::int64_t telegram_user_id, PcAllowApproval approval);
    // One owner_request_state of kind pc_allow; `listed` is whether the
    // published binding list names the person now, `deadline_ms` and `now_ms`
    // wall-clock Unix milliseconds.
    void settle_pc_allow(std::int64_t telegram_user_id, const std::optional<std::string>& request_id,
                         OwnerRequestStatus state, std::optional<std::uint64_t> deadline_ms, std::uint64_t now_ms,
                         bool listed, base::Instant now);

    [[nodiscard]] const std::unordered_map<std::int64_t, PcAllowApproval>& entries() const { return entries_; }

private:
    std::unordered_map<std::int64_t, PcAllowApproval> entries_;
};

}  // namespace halvern::core::pairing
