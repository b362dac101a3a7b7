#include "core/admission/trusted/records.hpp"

namespace halvern::core::trusted {

protocol::AdmissionMode admission_mode(const viewer_keys::ViewerKeyStore* store) {
    using protocol::AdmissionMode;
    if (store == nullptr) return AdmissionMode::Strict;
    if (const viewer_keys::KeyList* list = store->loaded()) {
        return list->trusted_devices_mode ? AdmissionMode::Strict : AdmissionMode::Observe;
    }
    return store->mode_file == 0 ? AdmissionMode::Observe : AdmissionMode::Strict;
}

TrustedDevice trusted_device(const viewer_keys::ListedKey& key) {
    return TrustedDevice{key.kind, key.platform, viewer_keys::source_kind_name(key.source)};
}

}  // namespace halvern::core::trusted
