#pragma once
// The server's word on who is bound to the PC carried into what decides by
// it (game access, the admission's bound people, the bound owners, this
// connection's binding list), and a removed person's guest keys denied at
// once with one queued write.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "core/admission/admission/admission.hpp"
#include "core/admission/admission/neighbours.hpp"
#include "core/admission/trusted/state.hpp"

namespace halvern::core::admission {

inline constexpr std::int64_t kKnownTombstoneMs = 2'592'000'000;  // 30 days

// `why`: "agent_ready", "binding_added", "binding_removed", "owner_changed".
void bindings_changed(Admission& admission, trusted::TrustedState& trusted, AdmissionNeighbours& neighbours,
                      std::string_view why);
// `bound_people`: person to guest flag.
void owners_changed(trusted::TrustedState& trusted, const std::map<std::int64_t, bool>& bound_people);

// `role` none: the caller does not know it. True when the removal was
// decided in memory.
[[nodiscard]] bool person_unbound(trusted::TrustedState& trusted, std::int64_t telegram_user_id,
                                  std::optional<vk::Role> role, vk::RemovalBy by, std::uint64_t counting,
                                  std::int64_t now_unix_ms);

}  // namespace halvern::core::admission
