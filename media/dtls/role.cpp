/*
 * Maps between the a=setup values of SDP and the local DTLS role.
 */
#include "media/dtls/role.hpp"

namespace pelago::dtls {

DtlsRole local_role_for_remote_setup(std::optional<std::string_view> remote_setup) {
    // An empty optional compares unequal to "passive", so a missing attribute needs no branch of
    // its own and yields Server.
    return remote_setup == std::string_view("passive") ? DtlsRole::Client : DtlsRole::Server;
}

std::string_view setup_attribute(std::optional<DtlsRole> role) {
    if (!role) return "actpass";
    return *role == DtlsRole::Client ? "active" : "passive";
}

std::string_view role_name(DtlsRole role) { return role == DtlsRole::Client ? "client" : "server"; }

}  // namespace pelago::dtls
