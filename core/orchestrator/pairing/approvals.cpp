#include "core/orchestrator/pairing/approvals.hpp"

#include <algorithm>
#include <fmt/core.h>

#include "base/log/log.hpp"

namespace halvern::core::pairing {

namespace {
constexpr std::string_view kAgentTarget = "halvern_core::agent";
}  // namespace

void PcAllowApprovals::remember_pair_answer_on_pc(std::int64_t telegram_user_id, std::string_view request_id,
                                                  bool approved, base::Instant now) {
    forget_pc_allow(now);
    if (approved) {
        keep_pc_allow(telegram_user_id, {std::string(request_id), now + kKeep});
        HLOG_DEBUG(kAgentTarget, "pairing: approved on this PC; remembered until its binding is heard of",
                   {"telegram_user_id", telegram_user_id}, {"request_id", request_id},
                   {"keep_s", static_cast<std::uint64_t>(kKeep.count())});
        return;
    }
    if (take_pc_allow(telegram_user_id)) {
        HLOG_DEBUG(kAgentTarget, "pairing: declined on this PC; an earlier approval of the account no longer counts",
                   {"telegram_user_id", telegram_user_id}, {"request_id", request_id});
    }
}

void PcAllowApprovals::forget_pc_allow(base::Instant now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.until <= now) {
            HLOG_DEBUG(kAgentTarget,
                       "pairing: an approval on this PC whose binding was never heard of is forgotten (past the "
                       "request's lifetime, or the owner's deadline)",
                       {"telegram_user_id", it->first}, {"request_id", it->second.request_id});
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<PcAllowApproval> PcAllowApprovals::take_pc_allow(std::int64_t telegram_user_id) {
    auto found = entries_.find(telegram_user_id);
    if (found == entries_.end()) return std::nullopt;
    PcAllowApproval approval = std::move(found->second);
    entries_.erase(found);
    return approval;
}

bool PcAllowApprovals::forget_request(std::string_view request_id) {
    return std::erase_if(entries_, [&](const auto& entry) { return entry.second.request_id == request_id; }) > 0;
}

std::optional<PcAllowApproval> PcAllowApprovals::keep_pc_allow(std::int64_t telegram_user_id,
                                                               PcAllowApproval approval) {
    std::optional<PcAllowApproval> earlier = take_pc_allow(telegram_user_id);
    if (entries_.size() >= kMax) {
        auto first = std::min_element(entries_.begin(), entries_.end(),
                                      [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
        entries_.erase(first);
    }
    entries_.emplace(telegram_user_id, std::move(approval));
    return earlier;
}

void PcAllowApprovals::settle_pc_allow(std::int64_t telegram_user_id, const std::optional<std::string>& request_id,
                                       OwnerRequestStatus state, std::optional<std::uint64_t> deadline_ms,
                                       std::uint64_t now_ms, bool listed, base::Instant now) {
    const bool pending = state == OwnerRequestStatus::Pending;
    const bool keep = pending || (state == OwnerRequestStatus::Confirmed && !listed);
    if (keep) {
        std::chrono::milliseconds keep_for = kKeep;
        if (pending) {
            const std::uint64_t left = deadline_ms && *deadline_ms > now_ms ? *deadline_ms - now_ms : 0;
            keep_for = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(left, INT64_MAX / 2))) +
                       kOwnerGrace;
        }
        const auto existing = entries_.find(telegram_user_id);
        const bool known = existing != entries_.end();
        std::string id = request_id ? *request_id : (known ? existing->second.request_id : std::string());
        HLOG_DEBUG(kAgentTarget,
                   fmt::format("pairing: the approval on this PC {} (pc_allow){}",
                               pending ? "waits for the owner's answer" : "is allowed by the owner",
                               known ? "; kept that long"
                                     : "; not remembered this run (approved before a restart): taken as approved here"),
                   {"telegram_user_id", telegram_user_id}, {"request_id", id},
                   {"state", transport::signaling::wire_text(state)},
                   {"keep_s", static_cast<std::uint64_t>(keep_for.count() / 1000)}, {"known", known});
        keep_pc_allow(telegram_user_id, {std::move(id), now + keep_for});
        return;
    }
    const bool heard = state == OwnerRequestStatus::Confirmed;
    if (heard) {
        HLOG_DEBUG(kAgentTarget,
                   "pairing: the owner allowed the approval on this PC (pc_allow), and its binding is heard of "
                   "already: nothing to keep",
                   {"telegram_user_id", telegram_user_id});
    }
    if (auto taken = take_pc_allow(telegram_user_id)) {
        HLOG_DEBUG(kAgentTarget,
                   fmt::format("pairing: the approval on this PC is forgotten (pc_allow): {}",
                               heard ? "its binding is heard of"
                                     : "the owner did not allow it, so no binding is coming from it"),
                   {"telegram_user_id", telegram_user_id}, {"request_id", taken->request_id},
                   {"state", transport::signaling::wire_text(state)});
    }
}

}  // namespace halvern::core::pairing
