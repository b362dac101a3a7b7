/*
 * Builds a signed party-join statement as JSON from plain fields, so that a test can alter one
 * field and leave the rest valid. The value method lays out the signed bytes first and then writes
 * the same fields as JSON members, so a field changed before the call is covered by the signature
 * too.
 */
#pragma once
// A party-join statement as one of the PC's owner devices signs it, built
// from its layout in the test: each piece a 4-byte length and its bytes.

#include <cstdint>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "base/json/value.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/proof/offer_proof.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"

namespace halvern::core::admission::testing {

namespace vk = viewer_keys;
using vk::testing::Signer;

struct Join {
    std::string device_id;
    vk::Id16 party_id{};
    std::string party = "Friends";
    std::int64_t leader_id = 99;
    std::optional<std::string> name;
    bool empty_name = false;  // "" in place of an absent name
    std::optional<vk::Id16> token;
    const Signer* leader = nullptr;
    const Signer* by = nullptr;
    // When set, this key makes the signature while the "by" member still names the other one,
    // which gives a statement whose signature does not fit its signer.
    const Signer* sign_with = nullptr;

    // Both leader and by must be set before the call, as they are dereferenced without a check.
    [[nodiscard]] base::json::Value value() const {
        const vk::ByteView none;
        const std::string user = std::to_string(leader_id);
        // The order of the pieces is part of what is signed. An absent name or token still takes
        // its place as an empty piece, and be64(5) must equal the issued_at written below.
        const vk::Bytes msg = vk::signed_message(
            {vk::kPartyJoinTag, device_id, party_id, party, user, name.value_or(""), "", leader->key().key_id.bytes,
             token ? vk::ByteView(*token) : none, vk::be64(5), by->key().key_id.bytes});
        base::json::Object l;
        l.emplace_back("telegram_user_id", base::json::Value(static_cast<std::uint64_t>(leader_id)));
        if (name) l.emplace_back("name", base::json::Value(*name));
        if (empty_name) l.emplace_back("name", base::json::Value(""));
        l.emplace_back("spki", base::json::Value(leader->spki_b64()));
        base::json::Object o;
        o.emplace_back("v", base::json::Value(1));
        o.emplace_back("device_id", base::json::Value(device_id));
        o.emplace_back("party_id", base::json::Value(base::base64url_encode(party_id)));
        o.emplace_back("party", base::json::Value(party));
        o.emplace_back("leader", base::json::Value(std::move(l)));
        if (token) o.emplace_back("grant_token", base::json::Value(base::base64url_encode(*token)));
        o.emplace_back("issued_at", base::json::Value(5));
        o.emplace_back("by", base::json::Value(by->id()));
        o.emplace_back("sig", base::json::Value((sign_with ? *sign_with : *by).sign_b64(msg)));
        return base::json::Value(std::move(o));
    }
};

}  // namespace halvern::core::admission::testing
