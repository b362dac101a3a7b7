#pragma once
// The answers the window receives for its trusted-devices requests, and the
// guards that run before an operation is queued: the owner-device guard and
// the allow checks of an attempt.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/admission/viewer_keys/store/store.hpp"
#include "core/state/agent_text/trusted_refusal.hpp"

namespace halvern::core::trusted {

using agent_text::TrustedAnswer;
using agent_text::TrustedRefusal;

[[nodiscard]] TrustedRefusal store_refusal_code(const viewer_keys::StoreRefusal& refusal);

// Refused without a store; no_owner_device when strict mode would shut the
// owner out (no working, confirmed owner-role key); none otherwise or while
// the list is damaged.
[[nodiscard]] std::optional<TrustedRefusal> check_owner_device(const viewer_keys::ViewerKeyStore* store,
                                                               std::string_view op);

// The person's attempt with this key, at most 30 days old.
[[nodiscard]] const viewer_keys::Attempt* find_attempt(const viewer_keys::ViewerKeyStore& store,
                                                       std::int64_t telegram_user_id, const viewer_keys::KeyId& key,
                                                       std::int64_t now_ms);

// None when the allow of the attempt may go on. An expired attempt is dropped
// with every other one older than 30 days.
[[nodiscard]] std::optional<TrustedRefusal> allow_attempt(viewer_keys::ViewerKeyStore& store,
                                                          std::int64_t telegram_user_id,
                                                          const viewer_keys::KeyId& key, bool second_step,
                                                          bool owner_here, viewer_keys::Role pressed,
                                                          std::int64_t now_ms);

}  // namespace halvern::core::trusted
