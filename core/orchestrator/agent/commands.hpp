#pragma once
// What the desktop side (window, tray, owner hotkeys, exit paths) asks of
// the orchestrator: owner commands on one unbounded channel, taken one at a
// time in the order sent. Reply senders are used at most once; a dropped
// one tells the asker that no answer will come.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime/oneshot.hpp"
#include "base/time.hpp"
#include "core/state/agent_text/trusted_refusal.hpp"
#include "core/state/text/key_id.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::agent {

using agent_text::TrustedRefusal;
using text::KeyId;
using transport::signaling::GoodbyeReason;
using transport::signaling::Role;

struct RepairStep {
    struct Reopen {};
    struct Restore {
        std::uint64_t token = 0;  // the dialog's window token
    };
    struct Reset {};
    std::variant<Reopen, Restore, Reset> v;
};

struct TrustedAsk {
    struct SetMode {
        bool on = false;
        std::optional<std::uint64_t> token;
    };
    struct Remove {
        KeyId key_id;
    };
    struct RemovePerson {
        std::int64_t telegram_user_id = 0;
    };
    struct Confirm {
        KeyId key_id;
        std::uint64_t token = 0;
    };
    struct AttemptAllow {
        std::int64_t telegram_user_id = 0;
        KeyId key_id;
        std::uint64_t token = 0;
        bool second_step = false;
        Role role = Role::Guest;
    };
    struct AttemptHide {
        std::int64_t telegram_user_id = 0;
        KeyId key_id;
        std::uint64_t token = 0;
    };
    struct Repair {
        RepairStep step;
    };
    struct PartyLeave {
        std::string party_id;
    };
    std::variant<SetMode, Remove, RemovePerson, Confirm, AttemptAllow, AttemptHide, Repair, PartyLeave> v;
};

// Done with the count of keys removed, or the refusal.
using agent_text::TrustedAnswer;

struct TrustedRequest {
    TrustedAsk ask;
    base::rt::OneshotSender<TrustedAnswer> reply;  // the window waits at most 3 s
};

// What became of an exit's ends, for the asker of `EndForExit`.
struct ExitReport {
    std::uint64_t sessions_ended = 0;
    std::uint64_t requests_ended = 0;
    bool barrier_answered = false;          // true also when there was nothing to end
    std::optional<std::uint64_t> link;      // the relay's link when its answer came
};

struct AgentCommand {
    struct RequestPairing {};
    struct CancelPairing {};
    struct RespondToPair {
        std::string request_id;
        bool accept = false;
        std::optional<Role> role;
        bool second_step = false;
        std::optional<std::uint64_t> shown;  // the ticket of the prompt the press was made on
    };
    struct Unbind {
        std::int64_t telegram_user_id = 0;
    };
    struct MakeOwner {
        std::int64_t telegram_user_id = 0;
    };
    struct CancelOwnerRequest {};
    struct KillSwitch {};
    struct Resume {};
    struct EndSessions {};
    struct SetName {
        std::string name;  // as typed: the handler trims and checks it
    };
    struct Retry {};
    struct EndForExit {
        GoodbyeReason why = GoodbyeReason::Quit;
        base::Instant asked{};
        base::Duration budget{};
        base::rt::OneshotSender<ExitReport> done;
        // The agent's own failure the exit is for, none for an end it
        // chose: its sessions end with this reason (a static text) in place
        // of `agent_ended`, and `why` is not used.
        std::optional<std::string_view> failure;
    };
    struct Trusted {
        TrustedRequest request;
    };
    struct ResumedFromSleep {};

    std::variant<RequestPairing, CancelPairing, RespondToPair, Unbind, MakeOwner, CancelOwnerRequest, KillSwitch,
                 Resume, EndSessions, SetName, Retry, EndForExit, Trusted, ResumedFromSleep>
        v;

    // The step name the stall watch shows while the command runs:
    // "request_pairing", "cancel_pairing", … in variant order.
    [[nodiscard]] std::string_view step_name() const;
};

}  // namespace halvern::core::agent
