#include "core/orchestrator/pairing/outcome_book.hpp"

#include <algorithm>

namespace halvern::core::pairing {

std::string_view answer_kind_name(AnswerKind kind) {
    constexpr std::string_view kNames[] = {"sent_decline",         "sent_accept",  "held",
                                           "sent_key_pending",     "sent_key_not_written",
                                           "second_step_required", "role_refused", "not_waiting",
                                           "link_down"};
    const auto i = static_cast<std::size_t>(kind);
    return i < std::size(kNames) ? kNames[i] : "unknown";
}

std::uint64_t OutcomeBook::record(std::string_view request_id, AnswerOutcome outcome) {
    forget(request_id);
    if (records_.size() >= kMax) records_.erase(records_.begin());
    const std::uint64_t generation = next_;
    if (next_ != UINT64_MAX) ++next_;
    records_.push_back({std::string(request_id), outcome, generation});
    return generation;
}

std::optional<std::uint64_t> OutcomeBook::update_if_current(std::string_view request_id, std::uint64_t generation,
                                                            AnswerOutcome outcome) {
    const bool stands = std::any_of(records_.begin(), records_.end(), [&](const OutcomeRecord& r) {
        return r.request_id == request_id && r.generation == generation;
    });
    if (!stands) return std::nullopt;
    return record(request_id, outcome);
}

std::optional<OutcomeRecord> OutcomeBook::latest(std::string_view request_id) const {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->request_id == request_id) return *it;
    }
    return std::nullopt;
}

void OutcomeBook::forget(std::string_view request_id) {
    std::erase_if(records_, [&](const OutcomeRecord& r) { return r.request_id == request_id; });
}

}  // namespace halvern::core::pairing
