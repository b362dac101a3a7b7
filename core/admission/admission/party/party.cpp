/*
 * Takes the server's party statements. A join is parsed, tied to this PC, rate limited, checked
 * against the listed owner key that signed it and only then handed to the key store as a
 * delegation; a leave passes only the store check and the rate limit. Both work on the key list in
 * memory first. A refusal comes back as an ack to send now, while an accepted statement returns
 * none and its Ok ack travels with the queued write. Joins and leaves draw from the bucket their
 * caller passes in.
 */
#include "core/admission/admission/party/party.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "core/admission/admission/fields.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/key/key_readers.hpp"
#include "core/admission/viewer_keys/store/tree.hpp"
#include "core/admission/viewer_keys/telegram/attestation.hpp"

namespace halvern::core::admission::party {

namespace {

using base::json::Value;
using Code = vk::StoreRefusal::Code;

using fields::chars;
using fields::non_negative;
using fields::text;

// No C0 or C1 control character (U+0000–U+001F, U+007F–U+009F).
bool no_controls(std::string_view s) {
    // The text is walked byte by byte as UTF-8. The C0 range and U+007F are single bytes, so one
    // comparison finds them wherever they stand.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F, so the second byte
        // decides: C2 85 is refused, C2 A0 (a no-break space) passes. The bound on i keeps a 0xC2
        // at the very end from reading past the text.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return false;
        }
    }
    return true;
}

// An optional text member: absent or null is none; at most `max` characters.
bool optional_text(const Value& o, std::string_view name, std::size_t max, std::optional<std::string>& out) {
    const Value* v = vk::member(o, name);
    if (v == nullptr || v->is_null()) return true;
    // A member of another type fails instead of counting as absent, and `out` is left untouched
    // then.
    if (!v->is_string() || chars(v->as_string()) > max) return false;
    out = v->as_string();
    return true;
}

// Keeps both forms of the id, since both are used later: the text names the party in acks, logs
// and the store, the 16 raw bytes go into the signed message. The length is checked before the
// copy because the target array holds exactly 16 bytes.
std::optional<PartyStatementId> id_of(std::string_view text) {
    auto canonical = vk::is_canonical_id(text);
    if (!canonical) return std::nullopt;
    auto bytes = base::base64url_decode(text);
    if (!bytes || bytes->size() != 16) return std::nullopt;
    PartyStatementId id;
    id.text = *canonical;
    std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
    return id;
}

// Rebuilds the bytes the owner device signed. The order and encoding of the fields are part of the
// signature: the user id is decimal text, the time goes through be64, and an absent name, username
// or grant token is signed as an empty field. Any change here makes existing signatures fail to
// verify.
vk::Bytes join_message(const PartyJoinStatement& s) {
    const std::string user = std::to_string(s.leader.telegram_user_id);
    const std::string name = s.leader.first_name.value_or("");
    const std::string username = s.leader.username.value_or("");
    const vk::ByteView none;
    return vk::signed_message({vk::kPartyJoinTag, s.device_id, s.party_id.bytes, s.party, user, name, username,
                               s.leader_key.key_id.bytes, s.grant_token ? vk::ByteView(*s.grant_token) : none,
                               vk::be64(s.issued_at), s.by.bytes});
}

}  // namespace

const char* op_text(PartyOp op) { return op == PartyOp::Join ? "join" : "leave"; }

const char* result_text(PartyResult r) {
    // Indexed by the enum's numeric value, so the texts must stand in the enum's order and a new
    // result needs its text here; an index past the end would read outside the array.
    static constexpr const char* kTexts[] = {"ok",    "malformed", "device", "signer", "bad_sig",
                                             "stale", "limit",     "busy",   "damaged"};
    return kTexts[static_cast<std::size_t>(r)];
}

std::optional<PartyStatementId> read_party_statement(const std::optional<std::string_view>& id, PartyOp op) {
    if (id) {
        if (auto read = id_of(*id)) return read;
    }
    // Reached both by a missing id and by one that id_of refused; `present` in the log tells the
    // two apart. An ack is addressed by its party id, so none can be built here.
    HLOG_WARN(kPartyTarget, "party: a statement without a readable party_id (the server's schema forbids it); nothing to answer",
              {"op", op_text(op)}, {"present", id.has_value()});
    return std::nullopt;
}

// The size limits come before the first field is read. The name of the failing field becomes the
// logged reason of a Malformed ack in take_party_join.
std::expected<PartyJoinStatement, std::string_view> read_party_join(const Value& join) {
    if (auto limits = vk::check_json_object_limits(join); !limits) return std::unexpected(limits.error());
    PartyJoinStatement s;
    const std::string* device = text(join, "device_id");
    if (device == nullptr) return std::unexpected("device_id");
    s.device_id = *device;
    const std::string* party_id = text(join, "party_id");
    auto id = party_id != nullptr ? id_of(*party_id) : std::nullopt;
    if (!id) return std::unexpected("party_id");
    s.party_id = std::move(*id);
    const std::string* party = text(join, "party");
    // One to 64 characters, without control characters.
    if (party == nullptr || party->empty() || chars(*party) > 64 || !no_controls(*party)) {
        return std::unexpected("party");
    }
    s.party = *party;
    const Value* leader = vk::member(join, "leader");
    if (leader == nullptr || !leader->is_object()) return std::unexpected("leader");
    auto user = non_negative(vk::member(*leader, "telegram_user_id"));
    // The range is checked before the cast to a signed type; 0 is refused as well as anything
    // above the maximum.
    if (!user || *user < 1 || *user > vk::kMaxTelegramUserId) return std::unexpected("leader.telegram_user_id");
    s.leader.telegram_user_id = static_cast<std::int64_t>(*user);
    if (!optional_text(*leader, "name", 128, s.leader.first_name)) return std::unexpected("leader.name");
    if (!optional_text(*leader, "username", 64, s.leader.username)) return std::unexpected("leader.username");
    const std::string* spki_text = text(*leader, "spki");
    auto spki = spki_text != nullptr ? vk::parse_spki(*spki_text) : std::nullopt;
    // Missing text, an unreadable SPKI and an unusable key all fold into one failed result, so the
    // single check below covers the three.
    auto leader_key = spki ? vk::parse_viewer_key(*spki) : std::unexpected(vk::SpkiRefusal{});
    if (!leader_key) return std::unexpected("leader_spki");
    s.leader_key = std::move(*leader_key);
    // Absent and null both mean that the join was signed without a token. Anything else must read
    // as a 16-byte id; a bad token is refused, not treated as none.
    if (const Value* token = vk::member(join, "grant_token"); token != nullptr && !token->is_null()) {
        auto bytes = vk::read_id16_member(join, "grant_token");
        if (!bytes) return std::unexpected("grant_token");
        s.grant_token = *bytes;
    }
    auto issued = non_negative(vk::member(join, "issued_at"));
    if (!issued) return std::unexpected("issued_at");
    s.issued_at = *issued;
    auto by = vk::read_id32_member(join, "by");
    if (!by) return std::unexpected("by");
    s.by = std::move(*by);
    auto sig = vk::read_sig_member(join, "sig");
    if (!sig) return std::unexpected("sig");
    s.sig = *sig;
    return s;
}

// The message is built from the parsed fields, not from the received text, so a field added to the
// statement is covered by the signature only once join_message includes it.
bool verify_party_join(const PartyJoinStatement& s, const vk::ViewerKey& signer) {
    return vk::verify_signature(signer, join_message(s), s.sig) == vk::SignatureCheck::Verified;
}

// `step` and `why` go to the log alone; the server learns just the result. The step is the number
// of the check in take_party_join, and both owner key checks share step 5.
PartyAck refuse_party_join(const std::string& party_id, PartyOp op, PartyResult result, int step, std::string_view why) {
    HLOG_DEBUG(kPartyTarget, "party: join refused", {"party", party_id}, {"step", step}, {"why", why},
               {"result", result_text(result)});
    return PartyAck{party_id, op, result};
}

PartyAck refuse_party_leave(const std::string& party_id, PartyOp op, PartyResult result, int step,
                            std::string_view why) {
    // Two texts are enough for take_party_leave, which refuses with Damaged or Busy; a further
    // result would need its own text here.
    HLOG_DEBUG(kPartyTarget, "party: leave refused", {"party", party_id}, {"step", step}, {"why", why},
               {"result", result == PartyResult::Damaged ? "damaged" : "busy"});
    return PartyAck{party_id, op, result};
}

void queue_party_write(trusted::TrustedState& state, const PartyAck& ack, std::vector<vk::KeyId> denied) {
    HLOG_DEBUG(trusted::kTrustedTarget, "trusted devices: a party's decision; its write of memory queued",
               {"ack", std::string("PartyAck { party_id: \"") + ack.party_id + "\", op: " +
                           (ack.op == PartyOp::Join ? "Join" : "Leave") + ", result: " + result_text(ack.result) +
                           " }"},
               {"denied", vk::kids_text(denied)});
    // `denied` is moved into the operation, so the log above has to read it first.
    trusted::enqueue_op(state, trusted::QueuedOp{std::nullopt, std::move(denied),
                                                 trusted::op::Party{ack.party_id, ack.op == PartyOp::Leave, ack.result},
                                                 0});
    // Run after the enqueue, so that the new operation is already in the queue.
    trusted::run_trusted_op(state);
}

// The order decides which result the server sees and what a statement costs: reading and the
// device check are free, a bucket token is spent before the signature is verified, and the store
// is changed last, when nothing is left to refuse but its own answer.
std::optional<PartyAck> take_party_join(trusted::TrustedState& t, OfferRateBucket& bucket, std::string_view device_id,
                                        const PartyStatementId& id, const Value& join, std::uint64_t now_ms,
                                        std::int64_t now_unix_ms) {
    (void)now_unix_ms;
    const PartyOp op = PartyOp::Join;
    vk::ViewerKeyStore* store = t.store;
    if (store == nullptr || store->loaded() == nullptr) {
        return refuse_party_join(id.text, op, PartyResult::Damaged, 1, "the key list cannot be read");
    }
    auto s = read_party_join(join);
    if (!s) return refuse_party_join(id.text, op, PartyResult::Malformed, 2, s.error());
    // The device id is also part of the signed message, so a join signed for one PC cannot be
    // passed off as signed for another.
    if (s->device_id != device_id) return refuse_party_join(id.text, op, PartyResult::Device, 3, "another PC's device_id");
    // A malformed join or one for another PC has returned by now and costs no token; one with an
    // unknown signer or a bad signature does.
    if (!bucket.take(now_ms)) return refuse_party_join(id.text, op, PartyResult::Busy, 4, "the signature bucket is empty");
    // The lookup needs just the id. The key that verifies the signature is the listed one it
    // finds, not anything the statement brought.
    vk::ViewerKey by;
    by.key_id = s->by;
    const vk::KeyLookup looked = vk::lookup_key(*store, by);
    const auto* active = std::get_if<vk::KeyLookup::Active>(&looked.answer);
    // A key that is not active and an active guest key get the same Signer result.
    if (active == nullptr || active->key->role != vk::Role::Owner) {
        return refuse_party_join(id.text, op, PartyResult::Signer, 5, "not an active owner key here");
    }
    const vk::KeyList& list = *store->loaded();
    // Outside strict mode an unconfirmed owner key may still sign a join.
    if (active->key->unconfirmed && list.trusted_devices_mode) {
        return refuse_party_join(id.text, op, PartyResult::Signer, 5, "an unconfirmed owner key, strict mode");
    }
    if (!verify_party_join(*s, active->key->key)) {
        return refuse_party_join(id.text, op, PartyResult::BadSig, 6, "the signature does not check");
    }
    // Ties the join to the grant token the list holds now: one signed over an earlier token, or
    // without any while the list has one, is stale. Coming after the signature check, Stale is
    // answered only for a correctly signed statement.
    if (s->grant_token != list.notes.grant_token) {
        return refuse_party_join(id.text, op, PartyResult::Stale, 7, "signed over another grant token");
    }
    // The time is unsigned in the statement and signed in the delegation. The clamp turns 2^63 or
    // more into INT64_MAX; a plain cast would make it negative.
    vk::Delegation d{vk::GroundId{s->party_id.text}, s->party, vk::Leader{s->leader, s->leader_key}, s->by,
                     static_cast<std::int64_t>(std::min<std::uint64_t>(s->issued_at, INT64_MAX))};
    auto taken = vk::take_delegation(*store, std::move(d));
    if (!taken) {
        // Only the party limit has a result of its own; every other refusal of the store is
        // answered as Damaged.
        if (taken.error().code == Code::PartyLimit) {
            return refuse_party_join(id.text, op, PartyResult::Limit, 8, "a new party past the limit");
        }
        return refuse_party_join(id.text, op, PartyResult::Damaged, 9, taken.error().code_name());
    }
    static constexpr const char* kJoined[] = {"new", "same", "leader_changed"};
    HLOG_INFO(kPartyTarget, "party: join taken in memory; its answer goes once its write lands", {"party", id.text},
              {"joined", kJoined[static_cast<std::size_t>(*taken)]}, {"strict", list.trusted_devices_mode});
    // A join denies no key, hence the empty list. Returning none tells the caller to send nothing
    // yet.
    queue_party_write(t, PartyAck{id.text, op, PartyResult::Ok}, {});
    return std::nullopt;
}

std::optional<PartyAck> take_party_leave(trusted::TrustedState& t, OfferRateBucket& bucket, const PartyStatementId& id,
                                         std::uint64_t now_ms, std::int64_t now_unix_ms) {
    const PartyOp op = PartyOp::Leave;
    vk::ViewerKeyStore* store = t.store;
    if (store == nullptr || store->loaded() == nullptr) {
        return refuse_party_leave(id.text, op, PartyResult::Damaged, 1, "the key list cannot be read");
    }
    // A leave carries no signature, yet it takes a token from the bucket like a join.
    if (!bucket.take(now_ms)) return refuse_party_leave(id.text, op, PartyResult::Busy, 4, "the signature bucket is empty");
    auto left = vk::store_leave_party(*store, id.text, vk::PartyLeaveBy::Server, "party_leave from the server", now_unix_ms);
    if (!left) return refuse_party_leave(id.text, op, PartyResult::Damaged, 1, left.error().code_name());
    // When the store hands back no keys, the leave is still answered Ok and its write denies
    // nothing.
    queue_party_write(t, PartyAck{id.text, op, PartyResult::Ok}, left->value_or(std::vector<vk::KeyId>{}));
    return std::nullopt;
}

}  // namespace halvern::core::admission::party
