#pragma once
// The admission's records that the orchestrator's books and the admission
// itself share. The admission owns their meaning; the orchestrator reads only
// the fields it needs.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/admission/trusted/job_result.hpp"
#include "core/state/records/trusted_device.hpp"
#include "core/state/text/key_id.hpp"
#include "protocol/agent_message.hpp"

namespace halvern::core::admission {

// The person and role of a device key's record, which a session request
// takes over when `take_over` is set.
struct KeyIdentity {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::uint8_t role = 1;  // 0 owner, anything else guest
    bool take_over = false;
};

// The outcome of admitting one session: a short snake_case code and an
// optional detail, both fixed texts of the program, never built from input.
struct Verdict {
    std::string code;
    std::optional<std::string> detail;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The admission's record of a session's first offer.
struct AdmissionRecord {
    std::optional<text::KeyId> key_id;  // the admitted key
    std::optional<KeyIdentity> identity;
    // How the session was judged: the verdict (none until a decision gave
    // one), the ground its key came by and the mode of the decision.
    std::optional<Verdict> verdict{};
    std::optional<std::string> admit{};
    protocol::AdmissionMode mode = protocol::AdmissionMode::Strict;
    // The viewer's `ks` message, already written out, that the session
    // sends once its input channel opens; none for a session admitted
    // without a key.
    std::optional<std::string> key_status{};
    // What a decision after a key's write added: its extra text and the
    // landed key's trusted-device record for the journal.
    std::optional<std::string> note{};
    std::optional<trusted::TrustedDevice> trusted_device{};
};

// One request the admission knows: the key it was admitted with, whether
// its first offer was decided, its proof state ("unsigned" until decided;
// "signed", "key_unconfirmed" or another text after) and whether it counts
// against the trust window.
struct AdmissionEntry {
    std::string session;
    std::optional<text::KeyId> key_id;
    bool decided = false;
    std::string proof = "unsigned";
    std::optional<std::string> proof_detail;
    bool counts = false;
};

// A request or session ended for a device-key reason.
struct EndedRecord {
    std::string session;
    std::string reason;
    std::optional<std::string> detail;
};

// The key events the admission reports for the journal.
struct AdmissionKeyEvent {
    struct KeyAdded {
        text::KeyId key;
        std::string ground;  // "grant", "endorse", …
        std::optional<text::KeyId> vouching;
        bool guest_new_device = false;
    };
    struct KeyReplaced {
        text::KeyId key;
    };
    // A recovery whose signature failed after a valid attestation.
    struct RecoverAttempt {
        std::int64_t telegram_user_id = 0;
    };
    // A closed first use probed by a person who has a first-use key.
    struct FirstUseProbe {
        std::int64_t telegram_user_id = 0;
        text::KeyId key;
        std::string kind;
        std::string platform;
    };
    struct PartyDeviceLimit {
        std::string party_id;
        std::int64_t telegram_user_id = 0;
    };
    std::variant<KeyAdded, KeyReplaced, RecoverAttempt, FirstUseProbe, PartyDeviceLimit> v;
};

// The admission's plan for the key «Разрешить» would write.
struct AllowPlan {
    enum class Kind : std::uint8_t { NoKey, PcAllow, OwnerPcAllow, Writes, Already, Refused, Role };
    // The trusted list's staging of a pc_allow key.
    enum class Staging : std::uint8_t { Writes, Already, Refused };
    enum class RefusedKind : std::uint8_t { OtherPerson, Full, Unavailable };
    Kind kind = Kind::NoKey;
    Staging staging = Staging::Writes;               // PcAllow
    bool unconfirmed = false;                        // Writes
    bool confirmed = false;                          // Already, and PcAllow staged already
    RefusedKind refused = RefusedKind::Unavailable;  // Refused, and PcAllow staged refused
    bool tainted = false;                            // Refused
};

// The trusted-devices file job's report, handed back through the
// orchestrator.
using TrustedJobResult = trusted::JobResult;

}  // namespace halvern::core::admission
