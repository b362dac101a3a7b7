#include "core/state/agent_text/trusted_refusal.hpp"

#include <array>
#include <utility>

namespace halvern::core::agent_text {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, kTrustedRefusals> kTable{{
    {"session", "a session other than a confirmed owner's went on since the window opened"},
    {"damaged", "the trusted devices list is damaged"},
    {"newer_version", "the list was written by a newer agent"},
    {"full", "the list is full"},
    {"not_found", "the key or the person is not in the list"},
    {"write_failed", "the list could not be written"},
    {"slow", "the write outlived its limit; it lands in the background"},
    {"busy", "another change is in flight"},
    {"refused", "refused"},
    {"owner", "the owner is never removed as a person"},
    {"second_step", "the explicit second step is needed"},
    {"tainted", "a session went on since the dialog opened; nothing written"},
    {"expired", "the attempt is older than 30 days"},
    {"added", "the device is in the list already"},
    {"key_other_person", "the device is in the list at another person"},
    {"no_owner_device", "no confirmed owner device: the owner could not connect in strict mode"},
    {"role", "the press named another role than the person's on this PC"},
}};

}  // namespace

std::string_view trusted_refusal_code(TrustedRefusal refusal) { return kTable[static_cast<std::size_t>(refusal)].first; }

std::string_view trusted_refusal_text(TrustedRefusal refusal) {
    return kTable[static_cast<std::size_t>(refusal)].second;
}

}  // namespace halvern::core::agent_text
