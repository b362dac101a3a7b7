/*
 * Keeps the wire texts of the signalling enumerations and hands them out as spans through the
 * wire_texts specialisations. The position of a text is its meaning: enum_table in
 * json_support.hpp casts the index to the enumeration value, so each array has to follow its
 * enumeration's values from 0 without gaps. The arrays have static storage, so the spans stay
 * valid for the whole run.
 */
#include "transport/signaling/messages/wire_enums.hpp"

#include <array>

namespace halvern::transport::signaling {

namespace {
// "owner" is read as static_cast<Role>(0) and "guest" as static_cast<Role>(1). Swapping them would
// still compile and exchange the two roles.
constexpr std::array<std::string_view, 2> kRole{"owner", "guest"};
constexpr std::array<std::string_view, 2> kSdpType{"offer", "answer"};
constexpr std::array<std::string_view, 4> kPairCancelReason{"declined", "timeout", "cancelled", "agent_disconnected"};
constexpr std::array<std::string_view, 3> kOwnerRequestKind{"make_owner", "unbind_owner", "pc_allow"};
// A text has a number only within its own array: "cancelled" is 5 here but 2 in kPairCancelReason.
constexpr std::array<std::string_view, 7> kOwnerRequestStatus{"pending",  "confirmed", "applied", "declined",
                                                              "expired", "cancelled", "refused"};
constexpr std::array<std::string_view, 10> kOwnerRequestReason{
    "not_bound", "already_owner", "not_owner",   "busy",       "rate_limited",
    "failed",    "by_pc",         "target_left", "owner_left", "by_requester"};
// server_message.cpp builds no decoding table from this array or the ones below, so its count
// checks do not cover them.
constexpr std::array<std::string_view, 4> kGoodbyeReason{"quit", "shutdown", "sleep", "update"};
constexpr std::array<std::string_view, 2> kAdmissionMode{"observe", "strict"};
constexpr std::array<std::string_view, 2> kBuildChannel{"release", "dev"};
// "unknown" is an ordinary entry with index 5; nothing in this array makes it a fallback for other
// texts.
constexpr std::array<std::string_view, 6> kLastExitKind{"app_exit", "update_exit", "panic",
                                                        "crash",    "os_shutdown", "unknown"};
constexpr std::array<std::string_view, 3> kSecureDesktopKind{"uac", "lock", "other"};
constexpr std::array<std::string_view, 2> kPartyOp{"join", "leave"};
constexpr std::array<std::string_view, 9> kPartyResult{"ok",    "malformed", "device", "signer", "bad_sig",
                                                       "stale", "limit",     "busy",   "damaged"};
constexpr std::array<std::string_view, 2> kInputPath{"hid", "sendinput"};
constexpr std::array<std::string_view, 2> kCaptureMode{"game_only", "screen"};
constexpr std::array<std::string_view, 3> kDriverState{"installed", "absent", "unknown"};
constexpr std::array<std::string_view, 2> kProfileSource{"server", "fallback"};
constexpr std::array<std::string_view, 7> kEpisodeKind{"freeze",      "brake",           "drain",      "path_change",
                                                       "ice_restart", "capture_restart", "rung_change"};
}  // namespace

// clang-format off
template <> std::span<const std::string_view> wire_texts<Role>() { return kRole; }
// The span refers to the array without copying it.
template <> std::span<const std::string_view> wire_texts<SdpType>() { return kSdpType; }
template <> std::span<const std::string_view> wire_texts<PairCancelReason>() { return kPairCancelReason; }
template <> std::span<const std::string_view> wire_texts<OwnerRequestKind>() { return kOwnerRequestKind; }
template <> std::span<const std::string_view> wire_texts<OwnerRequestStatus>() { return kOwnerRequestStatus; }
template <> std::span<const std::string_view> wire_texts<OwnerRequestReason>() { return kOwnerRequestReason; }
template <> std::span<const std::string_view> wire_texts<GoodbyeReason>() { return kGoodbyeReason; }
template <> std::span<const std::string_view> wire_texts<AdmissionMode>() { return kAdmissionMode; }
template <> std::span<const std::string_view> wire_texts<BuildChannel>() { return kBuildChannel; }
template <> std::span<const std::string_view> wire_texts<LastExitKind>() { return kLastExitKind; }
template <> std::span<const std::string_view> wire_texts<SecureDesktopKind>() { return kSecureDesktopKind; }
template <> std::span<const std::string_view> wire_texts<PartyOp>() { return kPartyOp; }
template <> std::span<const std::string_view> wire_texts<PartyResult>() { return kPartyResult; }
template <> std::span<const std::string_view> wire_texts<InputPath>() { return kInputPath; }
template <> std::span<const std::string_view> wire_texts<CaptureMode>() { return kCaptureMode; }
template <> std::span<const std::string_view> wire_texts<DriverState>() { return kDriverState; }
template <> std::span<const std::string_view> wire_texts<ProfileSource>() { return kProfileSource; }
// Every specialisation returns the same span type, so the compiler does not notice a type paired
// with the wrong array.
template <> std::span<const std::string_view> wire_texts<EpisodeKind>() { return kEpisodeKind; }
// clang-format on

}  // namespace halvern::transport::signaling
