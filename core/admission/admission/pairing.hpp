#pragma once
// Pairing requests waiting for the owner's «Разрешить», the viewer key a
// request may carry, and the press itself: the role pressed, the owner's
// second step «Это моё устройство», keys held for the server's binding
// (pc_allow) and the key's add to the list. All of it runs on the
// orchestrator's task as part of the admission state; deadlines are agent
// milliseconds.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/admission/admission/admission.hpp"

namespace halvern::core::admission {

// What became of a pair_request's viewer key.
enum class ViewerKeyFate : std::uint8_t { Accepted, IgnoredNoPanel, IgnoredWindowUsed, IgnoredRepeat, Invalid, Absent };
// "accepted", "ignored_no_panel", …
[[nodiscard]] const char* fate_name(ViewerKeyFate fate);

struct PairRequestMessage {
    std::string request_id;
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::optional<base::json::Value> viewer_key;
};

// The trusted devices' window as the press reads it: its token and whether
// a session counts against it.
struct TrustWindow {
    std::uint64_t token = 0;
    std::uint64_t live = 0;
};

struct AllowOutcome {
    enum class Kind : std::uint8_t { NotWaiting, SecondStep, Role, GoAhead };
    Kind kind = Kind::GoAhead;
    std::optional<vk::KeyId> key_id;
    bool unconfirmed = false;
    std::optional<StagedChange> staged;  // the answer waits for its write
    std::optional<Verdict> refusal;      // the key is not written
    std::optional<std::string> word;     // "key_other_person", "rpk_conflict"
};

// A listed record of the key, neither denied nor awaiting removal; null
// without one or without a readable list.
[[nodiscard]] const vk::ListedKey* working_record(const vk::ViewerKeyStore& store, const vk::KeyId& key);

void pair_request_on_screen(Admission& admission, std::optional<std::string_view> request_id);
// The pairing panel opened (with the window's token then) or closed.
void pairing_panel(Admission& admission, bool open, std::uint64_t token);
[[nodiscard]] ViewerKeyFate on_pair_request(Admission& admission, const PairRequestMessage& message,
                                            std::uint64_t now_ms);
[[nodiscard]] bool answer_pair_request(Admission& admission, std::string_view request_id, std::uint64_t now_ms);
void forget_expired_pair_request(Admission& admission, std::uint64_t now_ms);
[[nodiscard]] std::optional<WaitingPairRequest> take_pair_request(Admission& admission, std::string_view request_id);
void pairing_request_ended(Admission& admission, std::string_view request_id);

// `bound_owners` sorted.
[[nodiscard]] AllowPlan allow_plan(const vk::ViewerKeyStore& store, const std::vector<std::int64_t>& bound_owners,
                                   std::int64_t telegram_user_id, const AcceptedKeyCard* card, vk::Role pressed,
                                   bool via_pc_allow);

struct AllowPress {
    std::string_view request_id;
    std::optional<std::int64_t> shown_user_id;
    vk::Role pressed = vk::Role::Guest;
    bool via_pc_allow = false;
    bool second_step = false;
};
[[nodiscard]] AllowOutcome allow_pair_request(Admission& admission, const vk::ViewerKeyStore& store,
                                              const std::vector<std::int64_t>& bound_owners, const TrustWindow& window,
                                              const AllowPress& press, std::uint64_t now_ms);

[[nodiscard]] AllowOutcome write_allowed_key(Admission& admission, const vk::ViewerKeyStore& store,
                                             const AcceptedKeyCard& card, vk::Role role, bool unconfirmed,
                                             bool server_word);

// The owner's answer to a pc_allow, states in the server's order.
enum class PcAllowState : std::uint8_t { Pending, Confirmed, Applied, Declined, Expired, Cancelled, Refused };
void pc_allow_check(Admission& admission, std::optional<std::string_view> request_id, std::int64_t telegram_user_id,
                    PcAllowState state, std::optional<std::uint64_t> left_ms, std::uint64_t now_ms);
void pc_allow_expired(Admission& admission, std::uint64_t now_ms);

}  // namespace halvern::core::admission
