/*
 * Turns JSON values from viewers into typed structures, checking shape and limits as it goes. The
 * public readers share the member lookups and the size walk, and stop at the first failure, so the
 * order of checks decides which code a value with several faults gets. parse_offer_proof and
 * parse_invitation only decode their signatures; verify_key_card alone also verifies one. Results
 * own copies of their data, except the pointers from member and check_json_object_limits, which
 * point into the value passed in.
 */
#include "core/admission/viewer_keys/proof/offer_proof.hpp"

#include <algorithm>
#include <limits>

#include "base/base64.hpp"
#include "base/json/number.hpp"
#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/key_readers.hpp"

namespace halvern::core::viewer_keys {

namespace {

constexpr std::string_view kProofTarget = "halvern_core::viewer_keys::proof";
// Serves both as "no limit" for the walk and as the value at which sums saturate.
constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

using base::json::Value;

// Compares against the room left rather than the sum, because the sum itself could wrap to a small
// number and slip under a cap.
std::size_t add_sat(std::size_t a, std::size_t b) { return a > kNoCap - b ? kNoCap : a + b; }

std::size_t string_size(std::string_view s) {
    std::size_t n = 2;
    for (unsigned char c : s) {
        switch (c) {
            case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': n = add_sat(n, 2); break;
            default: n = add_sat(n, c < 0x20 ? 6 : 1); break;
        }
    }
    return n;
}

// Counts from 1 so that 0 has one digit; 1234 is divided three times and gives 4.
std::size_t digits(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

std::size_t scalar_size(const Value& v) {
    if (v.is_null()) return 4;
    if (v.is_bool()) return v.as_bool() ? 4 : 5;
    if (v.is_u64()) return digits(v.as_u64());
    if (v.is_i64()) {
        std::int64_t i = v.as_i64();
        // Negated as unsigned because the lowest int64 has no positive counterpart. That value
        // gives 19 digits plus the sign, 20 in all.
        std::uint64_t mag = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
        return digits(mag) + (i < 0 ? 1 : 0);
    }
    if (v.is_f64()) {
        // Uses the number writer itself, since the length of a real's text does not follow from
        // simple counting.
        std::string text;
        text.reserve(32);
        base::json::append_f64(text, v.as_f64());  // "null" for a non-finite one
        return text.size();
    }
    return string_size(v.as_string());
}

// The compact size walked with a list of values, stopping past `cap`.
std::size_t walk_size(const Value& root, std::size_t cap) {
    // A list on the heap replaces recursion, so deep nesting cannot exhaust the call stack.
    // parse_offer_proof depends on this, as it measures size before it has checked depth.
    std::vector<const Value*> todo{&root};
    std::size_t n = 0;
    while (!todo.empty()) {
        const Value* v = todo.back();
        todo.pop_back();
        if (v->is_array()) {
            const auto& a = v->as_array();
            // brackets and the commas between the elements
            n = add_sat(n, 2 + (a.empty() ? 0 : a.size() - 1));
            for (auto it = a.rbegin(); it != a.rend(); ++it) todo.push_back(&*it);
        } else if (v->is_object()) {
            const auto& o = v->as_object();
            // Punctuation and keys are counted here, the member values when they are popped. For
            // `{"v":1}` that is 2 for the braces, 3 + 1 for the key and colon, then 1, so 7.
            n = add_sat(n, 2 + (o.empty() ? 0 : o.size() - 1));
            for (auto it = o.rbegin(); it != o.rend(); ++it) {
                n = add_sat(n, add_sat(string_size(it->first), 1));  // the key and its colon
                todo.push_back(&it->second);
            }
        } else {
            n = add_sat(n, scalar_size(*v));
        }
        // Past the cap the result is a partial count: enough to say "too large", but not the full
        // size.
        if (n > cap) return n;
    }
    return n;
}

// Accepts the integer 1 in either signed or unsigned form; null stands for a missing member and
// fails.
bool is_one(const Value* v) {
    return v != nullptr && ((v->is_u64() && v->as_u64() == 1) || (v->is_i64() && v->as_i64() == 1));
}

// The result points into `object` and must not outlive it.
const std::string* string_member(const Value& object, std::string_view name) {
    const Value* v = member(object, name);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// The length is checked before decoding, so an overlong text costs no decoding work. `chars` is
// the unpadded base64url length for N bytes: 16 bytes are 128 bits, 22 characters of 6 bits; 64
// bytes need 86. A padded text is therefore refused by its length.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_bytes(const Value& object, std::string_view name,
                                                       std::size_t chars) {
    const std::string* text = string_member(object, name);
    if (text == nullptr || text->size() != chars) return std::nullopt;
    auto bytes = base::base64url_decode(*text);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// One to 24 characters of lowercase ASCII, digits and underscore: `web_2` passes, `Web` and an
// empty text do not. verify_key_card logs these words, so this also bounds what reaches the log.
bool device_word(const std::string* text) {
    if (text == nullptr || text->empty() || text->size() > 24) return false;
    return std::all_of(text->begin(), text->end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::optional<std::uint64_t> non_negative(const Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_u64()) return v->as_u64();
    return std::nullopt;  // a negative integer is signed; a real is refused
}

}  // namespace

// Gives null for anything but an object, so callers can look inside a nested member without first
// checking its type.
const Value* member(const Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto& members = object.as_object();
    // Last wins, should a value carry a key twice.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->first == name) return &it->second;
    }
    return nullptr;
}

std::optional<KeyId> read_id32_member(const Value& object, std::string_view name) {
    const std::string* text = string_member(object, name);
    if (text == nullptr) return std::nullopt;
    return parse_key_b64(*text);
}

std::optional<Id16> read_id16_member(const Value& object, std::string_view name) {
    return fixed_bytes<16>(object, name, 22);
}

std::optional<Signature> read_sig_member(const Value& object, std::string_view name) {
    return fixed_bytes<64>(object, name, 86);
}

std::size_t json_size(const Value& value) { return walk_size(value, kNoCap); }

bool capped_json_size(const Value& value, std::size_t cap) { return walk_size(value, cap) <= cap; }

// Works from the outer limits to the grounds and then to the fixed members, so a bad ground is
// reported even when `v` is missing too. Success means well formed only: the signature, the nonce
// and the content of the grounds are still unchecked.
std::expected<OfferProof, ProofCode> parse_offer_proof(const Value& value) {
    if (!value.is_object()) return std::unexpected("not_object");
    // The walk stops soon after the limit, so the logged size can be less than the real one.
    if (std::size_t size = walk_size(value, kMaxProofSize); size > kMaxProofSize) {
        HLOG_DEBUG(kProofTarget, "offer proof: too large", {"size", size}, {"max", kMaxProofSize});
        return std::unexpected("size");
    }
    if (json_depth_fits(value, kMaxProofDepth) > kMaxProofDepth) return std::unexpected("depth");

    OfferProof proof;
    // A missing or null `admit` is not an error; it leaves the list of grounds empty.
    if (const Value* admit = member(value, "admit"); admit != nullptr && !admit->is_null()) {
        if (!admit->is_array()) return std::unexpected("admit_not_array");
        const auto& grounds = admit->as_array();
        // Unknown kinds count here as well: five grounds are refused even if two of them would
        // have been skipped below.
        if (grounds.size() > kMaxGrounds) {
            HLOG_DEBUG(kProofTarget, "offer proof: too many grounds", {"count", grounds.size()}, {"max", kMaxGrounds});
            return std::unexpected("admit_count");
        }
        for (const Value& g : grounds) {
            if (!g.is_object()) return std::unexpected("admit_not_object");
            const std::string* kind = string_member(g, "kind");
            // Copies the member, or gives JSON null when it is absent, leaving a missing part for
            // whoever judges the ground.
            auto value_or_null = [&](std::string_view name) {
                const Value* v = member(g, name);
                return v != nullptr ? *v : Value{};
            };
            if (kind != nullptr && *kind == "endorse") {
                proof.admit.push_back(Ground{ground::Endorse{value_or_null("endorse")}});
            } else if (kind != nullptr && *kind == "grant") {
                std::optional<Value> invite;
                if (const Value* i = member(g, "invite"); i != nullptr && !i->is_null()) invite = *i;
                proof.admit.push_back(Ground{ground::Grant{value_or_null("grant"), std::move(invite)}});
            } else if (kind != nullptr && *kind == "party") {
                // A party ground carries its object under `grant`, the same member name as the
                // grant kind.
                proof.admit.push_back(Ground{ground::Party{value_or_null("grant")}});
            } else if (kind != nullptr && *kind == "first_use") {
                proof.admit.push_back(Ground{ground::FirstUse{g}});
            } else if (kind != nullptr && *kind == "recover") {
                // Only a string `init_data` is measured, and exactly 4096 bytes pass. A missing or
                // mistyped one is not refused here; it travels on in the copied ground.
                if (const Value* attest = member(g, "attest"); attest != nullptr) {
                    const std::string* init = string_member(*attest, "init_data");
                    if (init != nullptr && init->size() > kMaxInitData) {
                        HLOG_DEBUG(kProofTarget, "offer proof: init_data too long", {"len", init->size()},
                                   {"max", kMaxInitData});
                        return std::unexpected("init_data_size");
                    }
                }
                proof.admit.push_back(Ground{ground::Recover{g}});
            } else {
                // Skipping instead of refusing lets a proof with a kind not known here still stand
                // on its other grounds. Only the length of the sender's text is logged.
                HLOG_DEBUG(kProofTarget, "offer proof: a ground of an unknown kind skipped",
                           {"kind_len", kind != nullptr ? kind->size() : 0});
            }
        }
    }
    if (!is_one(member(value, "v"))) return std::unexpected("v");
    auto key_id = read_id32_member(value, "key_id");
    if (!key_id) return std::unexpected("key_id");
    proof.key_id = std::move(*key_id);
    auto nonce = read_id16_member(value, "nonce_pc");
    if (!nonce) return std::unexpected("nonce_pc");
    proof.nonce_pc = *nonce;
    auto sig = read_sig_member(value, "sig");
    if (!sig) return std::unexpected("sig");
    proof.sig = *sig;
    // Copied as it came; checking the card is the work of verify_key_card.
    if (const Value* card = member(value, "key_reg"); card != nullptr && !card->is_null()) proof.key_reg = *card;
    return proof;
}

// An absent rpk goes in as an empty part instead of being left out, so the list has five parts
// either way. Their order is part of what is signed: changing it would make existing signatures
// fail.
Bytes key_reg_message(const ViewerKey& key, std::string_view kind, std::string_view platform,
                      const std::optional<ViewerKey>& rpk) {
    ByteView recovery = rpk ? ByteView(rpk->spki) : ByteView();
    return signed_message({kKeyRegTag, key.key_id.bytes, kind, platform, recovery});
}

// The signature is checked with the key the card itself carries. Success shows that the holder of
// that key signed these fields, not that the key is admitted anywhere.
std::expected<KeyCard, ProofCode> verify_key_card(const Value& value) {
    if (!value.is_object()) return std::unexpected("not_object");
    const std::string* spki_text = string_member(value, "spki");
    auto spki = spki_text != nullptr ? parse_spki(*spki_text) : std::nullopt;
    if (!spki) return std::unexpected("spki");
    auto key = parse_viewer_key(*spki);
    // Shares its code with the step above, so "spki" covers both unreadable text and a key that is
    // not accepted.
    if (!key) return std::unexpected("spki");
    const std::string* kind = string_member(value, "kind");
    if (!device_word(kind)) return std::unexpected("kind");
    const std::string* platform = string_member(value, "platform");
    if (!device_word(platform)) return std::unexpected("platform");
    KeyCard card;
    // Unlike `key_reg` in a proof, a null `rpk` does not count as absent: it is not a string, so
    // the card is refused.
    if (const Value* rpk = member(value, "rpk"); rpk != nullptr) {
        auto bytes = rpk->is_string() ? parse_spki(rpk->as_string()) : std::nullopt;
        if (!bytes) return std::unexpected("rpk");
        card.rpk = parse_offered_viewer_key(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
        if (!card.rpk) return std::unexpected("rpk");
    }
    auto sig = read_sig_member(value, "sig");
    if (!sig) return std::unexpected("sig");
    // Rebuilt from the parsed fields, so a changed kind, platform or rpk no longer matches the
    // signature.
    Bytes message = key_reg_message(*key, *kind, *platform, card.rpk);
    if (verify_signature(*key, message, *sig) != SignatureCheck::Verified) return std::unexpected("signature");
    HLOG_DEBUG(kProofTarget, "key card: verified", {"kid", short_kid(key->key_id.text)}, {"kind", *kind},
               {"platform", *platform}, {"rpk", card.rpk.has_value()});
    // Moved only now, because the message and the log line above still read from the key.
    card.key = std::move(*key);
    card.kind = *kind;
    card.platform = *platform;
    return card;
}

// `device_id` may be any string, even an empty one, and the signature is only decoded here.
std::expected<Invitation, ProofCode> parse_invitation(const Value& value) {
    if (!value.is_object()) return std::unexpected("not_object");
    if (!is_one(member(value, "v"))) return std::unexpected("v");
    Invitation inv;
    const std::string* device = string_member(value, "device_id");
    if (device == nullptr) return std::unexpected("device_id");
    inv.device_id = *device;
    auto inv_id = read_id16_member(value, "inv_id");
    if (!inv_id) return std::unexpected("inv_id");
    inv.inv_id = *inv_id;
    auto issued = non_negative(member(value, "issued_at"));
    if (!issued) return std::unexpected("issued_at");
    inv.issued_at = *issued;
    auto by = read_id32_member(value, "by");
    if (!by) return std::unexpected("by");
    inv.by = std::move(*by);
    auto sig = read_sig_member(value, "sig");
    if (!sig) return std::unexpected("sig");
    inv.sig = *sig;
    return inv;
}

// Depth is settled before size and `v`, so an object that is both too deep and too long reports
// "depth". The pointer returned is valid only while `value` lives.
std::expected<const base::json::Object*, ProofCode> check_json_object_limits(const Value& value) {
    if (!value.is_object()) return std::unexpected("not_object");
    if (json_depth_fits(value, kMaxProofDepth) > kMaxProofDepth) return std::unexpected("depth");
    if (!capped_json_size(value, kMaxSignedObjectSize)) return std::unexpected("size");
    if (!is_one(member(value, "v"))) return std::unexpected("v");
    return &value.as_object();
}

}  // namespace halvern::core::viewer_keys
