#pragma once
// The enumerated values of the signalling messages, with their wire texts
// (snake_case on the wire, CamelCase here).

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/admission_mode.hpp"

namespace halvern::transport::signaling {

// A person's role on this PC: "owner" or "guest".
enum class Role : std::uint8_t { Owner, Guest };
// "offer" or "answer".
enum class SdpType : std::uint8_t { Offer, Answer };
// Why a pair request was withdrawn.
enum class PairCancelReason : std::uint8_t { Declined, Timeout, Cancelled, AgentDisconnected };
// What an owner request asks.
enum class OwnerRequestKind : std::uint8_t { MakeOwner, UnbindOwner, PcAllow };
// How far an owner request has come.
enum class OwnerRequestStatus : std::uint8_t { Pending, Confirmed, Applied, Declined, Expired, Cancelled, Refused };
// Why an owner request ended as it did.
enum class OwnerRequestReason : std::uint8_t {
    NotBound, AlreadyOwner, NotOwner, Busy, RateLimited, Failed, ByPc, TargetLeft, OwnerLeft, ByRequester,
};
// Why the agent leaves the backend; one byte, in this order.
enum class GoodbyeReason : std::uint8_t { Quit, Shutdown, Sleep, Update };
// "observe" or "strict": the admission's mode, as the data-channel
// messages name it too.
using protocol::AdmissionMode;
// "release" or "dev".
enum class BuildChannel : std::uint8_t { Release, Dev };
// How the previous process ended.
enum class LastExitKind : std::uint8_t { AppExit, UpdateExit, Panic, Crash, OsShutdown, Unknown };
enum class SecureDesktopKind : std::uint8_t { Uac, Lock, Other };
enum class PartyOp : std::uint8_t { Join, Leave };
enum class PartyResult : std::uint8_t { Ok, Malformed, Device, Signer, BadSig, Stale, Limit, Busy, Damaged };
enum class InputPath : std::uint8_t { Hid, SendInput };
enum class CaptureMode : std::uint8_t { GameOnly, Screen };
enum class DriverState : std::uint8_t { Installed, Absent, Unknown };
enum class ProfileSource : std::uint8_t { Server, Fallback };
enum class EpisodeKind : std::uint8_t { Freeze, Brake, Drain, PathChange, IceRestart, CaptureRestart, RungChange };

// Every value's wire text, in declaration order.
template <class E>
[[nodiscard]] std::span<const std::string_view> wire_texts();

// clang-format off
template <> std::span<const std::string_view> wire_texts<Role>();
template <> std::span<const std::string_view> wire_texts<SdpType>();
template <> std::span<const std::string_view> wire_texts<PairCancelReason>();
template <> std::span<const std::string_view> wire_texts<OwnerRequestKind>();
template <> std::span<const std::string_view> wire_texts<OwnerRequestStatus>();
template <> std::span<const std::string_view> wire_texts<OwnerRequestReason>();
template <> std::span<const std::string_view> wire_texts<GoodbyeReason>();
template <> std::span<const std::string_view> wire_texts<AdmissionMode>();
template <> std::span<const std::string_view> wire_texts<BuildChannel>();
template <> std::span<const std::string_view> wire_texts<LastExitKind>();
template <> std::span<const std::string_view> wire_texts<SecureDesktopKind>();
template <> std::span<const std::string_view> wire_texts<PartyOp>();
template <> std::span<const std::string_view> wire_texts<PartyResult>();
template <> std::span<const std::string_view> wire_texts<InputPath>();
template <> std::span<const std::string_view> wire_texts<CaptureMode>();
template <> std::span<const std::string_view> wire_texts<DriverState>();
template <> std::span<const std::string_view> wire_texts<ProfileSource>();
template <> std::span<const std::string_view> wire_texts<EpisodeKind>();
// clang-format on

template <class E>
[[nodiscard]] std::string_view wire_text(E value) {
    return wire_texts<E>()[static_cast<std::size_t>(value)];
}

}  // namespace halvern::transport::signaling
