#pragma once
// Stagings of what a viewer's admission asks the store to keep: an add on a
// ground, the use of a key, the first_use snapshot, a write of memory alone.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/admission/viewer_keys/store/changes.hpp"
#include "core/admission/viewer_keys/store/vetting.hpp"

namespace halvern::core::viewer_keys {

namespace admission_change {
struct Add {
    NewKey key;
    AddGround ground;
};
struct Recover {
    RecoveryRequest request;
};
struct Touch {
    KeyId key;
};
struct Snapshot {
    std::vector<SnapshotPerson> people;
};
struct Notes {};
}  // namespace admission_change

using AdmissionChange =
    std::variant<admission_change::Add, admission_change::Recover, admission_change::Touch, admission_change::Snapshot,
                 admission_change::Notes>;

struct StagedAdd {
    StageResult result;
    std::optional<AddContext> context;              // with an add's change
    std::optional<RecoverContext> recover_context;  // with a recovery's
};

[[nodiscard]] StagedAdd stage_add(ViewerKeyStore& store, const NewKey& key, const AddGround& ground,
                                  std::int64_t now_ms);
[[nodiscard]] StagedAdd stage_admission_change(ViewerKeyStore& store, const AdmissionChange& change,
                                               std::int64_t now_ms);

}  // namespace halvern::core::viewer_keys
