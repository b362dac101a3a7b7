#pragma once
// The server's party statements at admission: a join is a delegation one of
// the PC's owner devices signed (checked here), a leave is taken as it
// comes. A refusal is answered at once; an acceptance once the write of
// memory that carries it has landed.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "core/admission/admission/offer_rate.hpp"
#include "core/admission/trusted/state.hpp"
#include "core/admission/viewer_keys/proof/offer_proof.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::admission::party {

namespace vk = viewer_keys;
using transport::signaling::PartyOp;
using transport::signaling::PartyResult;

inline constexpr std::string_view kPartyTarget = "halvern_core::admission::party";

using trusted::PartyAck;

// "join", "leave"; "ok", "malformed", …
[[nodiscard]] const char* op_text(PartyOp op);
[[nodiscard]] const char* result_text(PartyResult result);

struct PartyStatementId {
    std::string text;
    vk::Id16 bytes{};
};

struct PartyJoinStatement {
    std::string device_id;
    PartyStatementId party_id;
    std::string party;
    vk::Person leader;
    vk::ViewerKey leader_key;
    std::optional<vk::Id16> grant_token;
    std::uint64_t issued_at = 0;
    vk::KeyId by;
    vk::Signature sig{};
};

// None (logged) when the id is missing or not a canonical 16-byte id.
[[nodiscard]] std::optional<PartyStatementId> read_party_statement(const std::optional<std::string_view>& id,
                                                                   PartyOp op);
// The join's fields in their order; the first that fails names itself.
[[nodiscard]] std::expected<PartyJoinStatement, std::string_view> read_party_join(const base::json::Value& join);
[[nodiscard]] bool verify_party_join(const PartyJoinStatement& statement, const vk::ViewerKey& signer);

[[nodiscard]] PartyAck refuse_party_join(const std::string& party_id, PartyOp op, PartyResult result, int step,
                                         std::string_view why);
[[nodiscard]] PartyAck refuse_party_leave(const std::string& party_id, PartyOp op, PartyResult result, int step,
                                          std::string_view why);
// Queues the decision's write of memory and runs the queue.
void queue_party_write(trusted::TrustedState& state, const PartyAck& ack, std::vector<vk::KeyId> denied);

// The checks of a join in their order: a refusal to send now, or none when
// the join was taken in memory and its write queued.
[[nodiscard]] std::optional<PartyAck> take_party_join(trusted::TrustedState& state, OfferRateBucket& bucket,
                                                      std::string_view device_id, const PartyStatementId& id,
                                                      const base::json::Value& join, std::uint64_t now_ms,
                                                      std::int64_t now_unix_ms);
[[nodiscard]] std::optional<PartyAck> take_party_leave(trusted::TrustedState& state, OfferRateBucket& bucket,
                                                       const PartyStatementId& id, std::uint64_t now_ms,
                                                       std::int64_t now_unix_ms);

}  // namespace halvern::core::admission::party
