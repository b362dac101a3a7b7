#pragma once
// Why a trusted-devices request from the window was refused: one numbering
// wherever such a refusal is answered, a code for log fields and a sentence
// for the owner.

#include <cstdint>
#include <expected>
#include <string_view>

namespace halvern::core::agent_text {

enum class TrustedRefusal : std::uint8_t {
    Session,
    Damaged,
    NewerVersion,
    Full,
    NotFound,
    WriteFailed,
    Slow,
    Busy,
    Refused,
    Owner,
    SecondStep,
    Tainted,
    Expired,
    Added,
    KeyOtherPerson,
    NoOwnerDevice,
    Role,
};

inline constexpr std::size_t kTrustedRefusals = 17;

// The answer to one trusted-devices request: done, with the number of keys
// the operation removed, or refused.
using TrustedAnswer = std::expected<std::uint32_t, TrustedRefusal>;

// "session", "damaged", … as log fields carry it.
[[nodiscard]] std::string_view trusted_refusal_code(TrustedRefusal refusal);
// The sentence shown to the owner.
[[nodiscard]] std::string_view trusted_refusal_text(TrustedRefusal refusal);

}  // namespace halvern::core::agent_text
