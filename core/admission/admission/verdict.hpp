#pragma once
// The verdicts of admission, how the key store's refusals map onto them, and
// the admission mode's last word on an offer no key record admits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/admission/admission/records.hpp"
#include "core/admission/viewer_keys/store_refusal.hpp"
#include "protocol/agent_message.hpp"

namespace halvern::core::admission {

using protocol::AdmissionMode;

inline constexpr std::string_view kAdmissionTarget = "halvern_core::admission";

[[nodiscard]] Verdict verdict(std::string_view code);
[[nodiscard]] Verdict verdict(std::string_view code, std::string_view detail);

// The nine codes that refuse a session, "nonce_stale" to "key_list_damaged".
[[nodiscard]] bool is_refusal_code(std::string_view code);
// A refused session's success verdict ({"signed"}, {"unsigned"}, and in
// observe mode {"key_unconfirmed"}, each without detail) becomes {"unbound"}.
[[nodiscard]] Verdict unbound_if_success(Verdict v, AdmissionMode mode);

[[nodiscard]] const char* mode_name(AdmissionMode mode);

// The refusal of one admit ground: refused (the next ground is looked at),
// refused with a note naming what was wrong, or a stop that ends the look at
// grounds.
struct GroundRefusal {
    enum class Kind : std::uint8_t { Refused, Noted, Stop };
    Kind kind = Kind::Refused;
    Verdict verdict;
    std::optional<std::string> note;  // Noted: "binding", "by", "owner_on_pc"
    friend bool operator==(const GroundRefusal&, const GroundRefusal&) = default;
};

// `ground`: "endorse", "grant", "recover", "first_use", "party".
[[nodiscard]] GroundRefusal verdict_for_refusal(const viewer_keys::StoreRefusal& refusal, std::string_view ground);

// The viewer's `ks` text for a keyed session: compact JSON with its members
// in the order of their keys ("admit" and "detail" only when there is one;
// "admit" is the ground the key came by, for an admitted key).
[[nodiscard]] std::string key_status_text(const text::KeyId& key, const Verdict& verdict,
                                          std::optional<std::string_view> admit, AdmissionMode mode);

// An offer no key record admits: observe mode admits a bound person and
// reports what the keys said; strict mode admits nothing here.
[[nodiscard]] bool admitted_by_mode(const Verdict& v, AdmissionMode mode, bool bound);

}  // namespace halvern::core::admission
