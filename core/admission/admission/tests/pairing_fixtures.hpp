#pragma once
// What the pairing tests start from: a viewer device's key card as a
// pairing request carries it, signed in the test, and a list of person 7's
// owner key and person 8's guest key.

#include <cstddef>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "core/admission/viewer_keys/proof/offer_proof.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission::testing {

// `pad` adds a member of that many bytes to reach a size.
inline base::json::Value card_of(const viewer_keys::testing::Signer& s, std::size_t pad = 0) {
    using base::json::Value;
    base::json::Object o;
    o.emplace_back("spki", Value(s.spki_b64()));
    o.emplace_back("kind", Value("browser"));
    o.emplace_back("platform", Value("linux"));
    o.emplace_back("sig",
                   Value(s.sign_b64(viewer_keys::key_reg_message(s.key(), "browser", "linux", std::nullopt))));
    if (pad > 0) o.emplace_back("note", Value(std::string(pad, 'x')));
    return Value(std::move(o));
}

inline viewer_keys::KeyList owner_and_guest(const viewer_keys::ViewerKey& owner, const viewer_keys::ViewerKey& guest,
                                            bool strict) {
    viewer_keys::KeyList list;
    list.trusted_devices_mode = strict;
    list.keys.push_back(viewer_keys::testing::listed(owner, 7));
    auto g = viewer_keys::testing::listed(guest, 8);
    g.role = viewer_keys::Role::Guest;
    list.keys.push_back(g);
    return list;
}

}  // namespace halvern::core::admission::testing
