#pragma once
// The pairing records the window shows from the agent's shared status: the
// pairing panel and its code, a refused code request's retry, the pairing
// request kept across a lost link, the prompt on screen with its key line
// and the request window's reading of «Разрешить», and the outcomes of the
// answers. The agent changes them; the window reads them under the status
// lock.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "core/orchestrator/pairing/outcome_book.hpp"
#include "core/orchestrator/qr/link_target.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::pairing {

enum class PanelState : std::uint8_t { Closed, Open, Redeemed, Paired };

struct PairingCode {
    std::string code;
    std::uint64_t expires_at_ms = 0;  // Unix milliseconds, as the backend dates it
};

// A code request the backend refused, to be asked again.
struct CodeRetry {
    base::Instant due{};
    std::uint32_t refusals = 0;
};

enum class KeptLink : std::uint8_t { Live, Lost, Rechecking };

// The pairing request on screen, kept when the link goes.
struct KeptPairRequest {
    std::string request_id;
    KeptLink link = KeptLink::Live;
    std::optional<base::Instant> since;  // when the link state last changed
    std::uint64_t deadline_ms = 0;       // the backend's deadline, Unix milliseconds
    std::optional<bool> has_owner = std::nullopt;  // the request's word on whether the PC has an owner
};

enum class AllowGives : std::uint8_t { Connects, Added, NoKey, Session, OtherPerson, ListClosed, ListedWaiting };
enum class DeviceLine : std::uint8_t {
    None,
    Trusted,
    Unconfirmed,
    NoKey,
    NotTrusted,
    Added,
    ListedWaiting,
    OtherPerson,
    ListFull,
    ListUnavailable,
};
// The person's role as this PC sees it; `Chosen`: unknown here, the
// window's answer decides.
enum class PairRole : std::uint8_t { Owner, Guest, Chosen };

// What a press of «Разрешить» would do, as the window shows it before the
// owner presses anything.
struct PairWindowReading {
    bool owner_here = false;
    bool ask_role = false;
    bool needs_owner_step = false;
    PairRole role = PairRole::Chosen;
    AllowGives gives = AllowGives::Connects;
    DeviceLine device = DeviceLine::None;
    bool again = false;  // the key was removed from this PC before
    friend bool operator==(const PairWindowReading&, const PairWindowReading&) = default;
};

// What the PC knows of a pairing request's device key.
struct PairKeyLine {
    std::optional<std::uint64_t> removed_here_at;  // Unix ms, for a key removed at this PC
    std::string request_id;
    std::optional<std::string> kind;
    std::optional<std::string> platform;
    std::string key_state = "absent";  // "valid", "was_removed", "absent", "invalid"
    std::uint64_t sequence = 0;
    bool non_owner_connected = false;
    PairWindowReading reading;
};

// The pairing prompt on screen: the request it shows, the showing's ticket
// (its key line's sequence number), the person behind it and the stored
// reading with the flags its refresh keeps.
struct PairPrompt {
    std::string request_id;
    std::uint64_t ticket = 0;
    std::optional<std::int64_t> telegram_user_id;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    PairKeyLine line;
    bool via_pc_allow = false;
    bool dirty = false;
    bool writes_no_key = false;
};

struct PairingState {
    PanelState panel = PanelState::Closed;
    std::optional<PairingCode> code;
    std::optional<CodeRetry> retry;
    std::optional<KeptPairRequest> kept;
    std::optional<PairPrompt> prompt;
    std::optional<std::string> label = std::nullopt;  // the person's, while redeemed or paired
    // The backend's refusals of code requests for the open panel so far; a
    // pending retry carries the count it was scheduled at.
    std::uint32_t retry_refusals = 0;
    OutcomeBook outcomes = {};
    // The code's deep-link target (none: the window shows the code alone).
    std::optional<qr::LinkTarget> link_target = std::nullopt;
};

}  // namespace halvern::core::pairing
