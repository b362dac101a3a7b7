#pragma once
// The local DTLS role. The answerer takes it from the offer's a=setup
// (RFC 4145, RFC 5763 section 5): the local side is active (the DTLS
// client) only when the remote side said `passive`; `actpass`, `active`
// and a missing a=setup make it passive (the server).

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelago::dtls {

enum class DtlsRole : std::uint8_t { Client, Server };

// The remote a=setup value as written ("actpass", "active", "passive"), or
// none when the offer has no a=setup.
[[nodiscard]] DtlsRole local_role_for_remote_setup(std::optional<std::string_view> remote_setup);

// The a=setup value an answer carries: "actpass" while no role is settled,
// "active" for the client, "passive" for the server.
[[nodiscard]] std::string_view setup_attribute(std::optional<DtlsRole> role);

// "client" or "server".
[[nodiscard]] std::string_view role_name(DtlsRole role);

}  // namespace pelago::dtls
