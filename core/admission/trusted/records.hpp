#pragma once
// What the trusted-devices part tells others about the list: the mode in
// which admission runs, and a listed device as the journal names it.

#include "core/admission/viewer_keys/store/store.hpp"
#include "core/state/records/trusted_device.hpp"
#include "protocol/agent_message.hpp"

namespace halvern::core::trusted {

// The mode in force, derived from the store the same way everywhere: no
// store is strict; a list that reads gives its switch; a damaged list gives
// what its mode file said when it turned damaged (none counts as strict).
[[nodiscard]] protocol::AdmissionMode admission_mode(const viewer_keys::ViewerKeyStore* store);

[[nodiscard]] TrustedDevice trusted_device(const viewer_keys::ListedKey& key);

}  // namespace halvern::core::trusted
