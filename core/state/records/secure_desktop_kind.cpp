#include "core/state/records/secure_desktop_kind.hpp"

namespace halvern::core::secure_desktop {

const base::json::EnumTable<SecureDesktopKind>& json_enum(const SecureDesktopKind*) {
    // Never destroyed: detached threads read it while the process exits.

    static const auto* table = new base::json::EnumTable<SecureDesktopKind>{
        {"uac", SecureDesktopKind::Uac}, {"lock", SecureDesktopKind::Lock}, {"other", SecureDesktopKind::Other}};
    return *table;
}

std::string_view kind_text(SecureDesktopKind kind) {
    return json_enum(static_cast<const SecureDesktopKind*>(nullptr)).name_of(kind);
}

std::string_view kind_text(std::optional<SecureDesktopKind> kind) { return kind ? kind_text(*kind) : "none"; }

}  // namespace halvern::core::secure_desktop
