// The admit grounds on real P-256 keys signed in the tests, Telegram init
// data signed with an Ed25519 stand-in key, and a real store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "core/admission/admission/grounds.hpp"
#include "core/admission/trusted/records.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/tests/node_fixtures.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission {
namespace grounds_tests {

using base::json::Object;
using base::json::Value;
using vk::testing::Ed25519Signer;
using vk::testing::Signer;
using Kind = GroundRefusal::Kind;

// Shared by init_data, which puts it in the signed text, and World, which hands it to the
// admission as the bot to verify against. The two must agree or genuine init data stops verifying.
constexpr std::uint64_t kBot = 7'000'000'001;
const std::string kPc = "pc-device-1";
// Milliseconds. It is the default issue time of a grant and the fixed issue time of an
// endorsement, and the invitation rows shift away from it.
constexpr std::uint64_t kGrantAt = 1'700'000'000'000;

vk::Id16 id16(std::uint8_t fill) {
    vk::Id16 id{};
    id.fill(fill);
    return id;
}
// Turns an id's base64url text back into bytes. Text that does not decode to exactly 16 bytes
// gives an id of zeros and no error, so a bad input shows up later as a ground naming the wrong
// id.
vk::Id16 id16_of(const std::string& text) {
    auto bytes = base::base64url_decode(text);
    vk::Id16 id{};
    if (bytes && bytes->size() == 16) std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}
template <std::size_t N>
std::string b64(const std::array<std::uint8_t, N>& bytes) {
    return base::base64url_encode(vk::ByteView(bytes));
}

// An object with the members given; a later `set` replaces or drops one.
struct Obj {
    Value v = Object{};
    // Erases any member of that name before appending, so a key appears once and a replaced member
    // moves to the end. The returned reference allows chaining on a temporary. The row lambdas
    // return by value, so the copy is taken before that temporary dies.
    Obj& set(const std::string& key, Value value) {
        auto& members = v.as_object();
        std::erase_if(members, [&](const auto& m) { return m.first == key; });
        members.emplace_back(key, std::move(value));
        return *this;
    }
    Obj& drop(const std::string& key) {
        std::erase_if(v.as_object(), [&](const auto& m) { return m.first == key; });
        return *this;
    }
};

using vk::testing::form_encode;

// Telegram's init data for a key and a person, signed with `tg`.
std::string init_data(const Ed25519Signer& tg, const std::string& kid, std::int64_t user, bool with_hash = false) {
    // A std::map because the signed lines must be in key order: auth_date, then hash if present,
    // then start_param and user. With a vector the order would depend on how the list was typed.
    std::map<std::string, std::string> fields = {
        {"auth_date", "1700000000"},
        {"start_param", "k_" + kid},
        {"user", fmt::format(R"({{"id":{},"first_name":"Ann","username":"ann"}})", user)},
    };
    // Added before the check text is built, so the hash is signed as well as sent. The row that
    // uses it is therefore refused for having a hash, not for a signature that fails to match.
    if (with_hash) fields["hash"] = "00ff";
    std::string check = fmt::format("{}:WebAppData", kBot);
    for (const auto& [k, v] : fields) check += "\n" + k + "=" + v;
    std::string out;
    // Each field ends in "&", which lets the signature be appended directly. The signature itself
    // is not part of the text it signs.
    for (const auto& [k, v] : fields) out += form_encode(k) + "=" + form_encode(v) + "&";
    return out + "signature=" + b64(tg.sign(check));
}

// The guest grant a viewer brings, with the fields it signs.
struct GrantSpec {
    std::optional<vk::Id16> inv_id = id16(0x11);
    std::string device_id = kPc;
    // Signers are borrowed, not owned. `key` and `by` have to be set before value() is called,
    // since it dereferences both, and the World they point into has to outlive the spec.
    const Signer* key = nullptr;
    std::int64_t user = 42;
    std::optional<std::string> name;
    std::optional<std::string> username = std::string("guest_one");
    // Goes into the JSON only. The signed message has the literal "guest", so a spec with role
    // "owner" carries a signature over a different role, and its rows expect the refusal to name
    // the role and not the signature.
    std::string role = "guest";
    vk::Id16 grant_id = id16(0x22);
    std::optional<vk::Id16> token;
    std::uint64_t issued_at = kGrantAt;
    const Signer* by = nullptr;
    const Signer* sign_with = nullptr;  // `by` when null
    std::optional<vk::Id16> party_id;   // a party grant when set
    bool ids_reversed = false;          // signs (grant_token, grant_id, inv_id) in place of the order checked

    // Builds the signed message and the JSON from the same fields. The order in the message is
    // fixed: tag, device, key id, user, name, username, role, first id, grant id, third id, issue
    // time, granter's key id. Moving one breaks the signature of every grant made here.
    [[nodiscard]] Obj value() const {
        // `sign_with` changes only who produces the signature. The message and the `by` member
        // still name `by`, so the grant looks right in its fields and fails only when the
        // signature is verified.
        const Signer& signer = sign_with ? *sign_with : *by;
        const std::string user_text = std::to_string(user);
        const vk::ByteView none;
        // A party id takes the place of the invitation id in both the message and the JSON, so a
        // spec with both set ignores inv_id, which has a default and need not be cleared.
        const std::optional<vk::Id16>& extra = party_id ? party_id : inv_id;
        // A missing id is signed as an empty field, not left out, so the later fields keep their
        // positions.
        const vk::ByteView first = extra ? vk::ByteView(*extra) : none;
        const vk::ByteView third = token ? vk::ByteView(*token) : none;
        // An absent name or username is signed as empty text, the same as one that is present but
        // empty. Only the JSON tells them apart, as null.
        const vk::Bytes msg = vk::signed_message(
            {party_id ? vk::kPartyGrantTag : vk::kGrantTag, device_id, key->key().key_id.bytes, user_text,
             name.value_or(""), username.value_or(""), "guest", ids_reversed ? third : first, grant_id,
             ids_reversed ? first : third, vk::be64(issued_at), by->key().key_id.bytes});
        Obj o;
        o.set("v", Value(1));
        if (party_id) {
            o.set("party_id", Value(b64(*party_id)));
        } else {
            o.set("inv_id", inv_id ? Value(b64(*inv_id)) : Value());
        }
        o.set("device_id", Value(device_id));
        o.set("key_id", Value(key->id()));
        o.set("telegram_user_id", Value(static_cast<std::uint64_t>(user)));
        o.set("name", name ? Value(*name) : Value());
        o.set("username", username ? Value(*username) : Value());
        o.set("role", Value(role));
        o.set("grant_id", Value(b64(grant_id)));
        // Without a token this member is an empty string, whereas inv_id, name and username become
        // null when absent.
        o.set("grant_token", Value(token ? b64(*token) : std::string()));
        o.set("issued_at", Value(issued_at));
        o.set("by", Value(by->id()));
        o.set("sig", Value(signer.sign_b64(msg)));
        return o;
    }
};

// Signs the PC, the invitation id, the issue time and the inviter's key id. It names no viewer;
// what ties it to a grant is the shared inv_id.
Obj invitation(const Signer& by, vk::Id16 inv_id, std::uint64_t issued_at, std::string device = kPc) {
    const vk::Bytes msg =
        vk::signed_message({vk::kInvitationTag, device, inv_id, vk::be64(issued_at), by.key().key_id.bytes});
    Obj o;
    o.set("v", Value(1));
    o.set("device_id", Value(device));
    o.set("inv_id", Value(b64(inv_id)));
    o.set("issued_at", Value(issued_at));
    o.set("by", Value(by.id()));
    o.set("sig", Value(by.sign_b64(msg)));
    return o;
}

// The message puts the endorsed key before the endorser's key. With `sign_with`, the JSON and the
// message still name `by`, which gives an endorsement whose only fault is its signature.
Obj endorsement(const Signer& by, const Signer& key, vk::Id16 endorse_id, const Signer* sign_with = nullptr) {
    const vk::Bytes msg = vk::signed_message(
        {vk::kEndorseTag, key.key().key_id.bytes, by.key().key_id.bytes, endorse_id, vk::be64(kGrantAt)});
    Obj o;
    o.set("v", Value(1));
    o.set("key_id", Value(key.id()));
    o.set("by", Value(by.id()));
    o.set("endorse_id", Value(b64(endorse_id)));
    o.set("issued_at", Value(kGrantAt));
    o.set("sig", Value((sign_with ? *sign_with : by).sign_b64(msg)));
    return o;
}

// One PC's admission state with its signers, card and offer. The constructor stores a lambda that
// captures `this`, so a World must stay where it was built: a copy would keep reading the
// bound_owners of the first one.
struct World {
    Admission a;
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    Signer owner;     // person 7, owner, confirmed
    Signer owner2;    // person 17, owner
    Signer guest;     // person 8, guest
    Signer pending;   // person 9, owner, its removal pending
    Signer leader;    // the party's leader, not listed here
    Signer device;    // the new device
    Signer recovery;  // its recovery key
    Signer lost;      // person 30's lost device, with the same recovery key
    Signer first;     // person 50's first-use key
    Ed25519Signer tg;
    // What the offer presents. Tests change it after construction, for instance to add a recovery
    // key or to move to another device key.
    vk::KeyCard card;
    vk::OfferProof proof;
    // Journal entries pile up here across calls to check, which lets a test count what was told
    // over several simulated times.
    std::vector<AdmissionKeyEvent> events;
    std::set<std::int64_t> bound_owners;
    vk::GroundId party = vk::testing::ground(0x33);

    explicit World(bool strict = true, std::optional<vk::Id16> token = std::nullopt) {
        a.device_id = kPc;
        a.telegram = platform::TelegramKeys{kBot, tg.public_key()};
        // Reads bound_owners when it is asked, so a row can add an owner after the World is built.
        a.owner_on_pc = [this](std::int64_t user) { return bound_owners.contains(user); };
        vk::KeyList list;
        list.trusted_devices_mode = strict;
        list.notes.grant_token = token;
        list.keys.push_back(vk::testing::listed(owner.key(), 7));
        list.keys.push_back(vk::testing::listed(owner2.key(), 17));
        auto g = vk::testing::listed(guest.key(), 8);
        g.role = vk::Role::Guest;
        list.keys.push_back(g);
        list.keys.push_back(vk::testing::listed(pending.key(), 9));
        auto l = vk::testing::listed(lost.key(), 30);
        l.role = vk::Role::Guest;
        // The link recovery depends on: this listed device names the recovery key that the new
        // device's card will also name.
        l.rpk = recovery.key();
        list.keys.push_back(l);
        auto f = vk::testing::listed(first.key(), 50, vk::source::FirstUse{});
        f.role = vk::Role::Guest;
        list.keys.push_back(f);
        // Person 60 is in the snapshot and may use first use; person 61, used in the FirstUse
        // test, is not. Person 50 already holds a first-use key in the list above.
        list.first_use_snapshot = vk::FirstUseSnapshot{1, {vk::SnapshotPerson{vk::Person{60, {}, {}}, vk::Role::Guest}}};
        // The party's leader is person 99, with a key that is not among the listed keys. The same
        // signer is thus an unknown endorser and a valid party granter.
        list.notes.parties.push_back(vk::Delegation{party, "party", vk::Leader{vk::Person{99, {}, {}}, leader.key()},
                                                    owner.key().key_id, 1});
        // Grant ids and endorse ids are kept in separate sets, so 0xEE has to be entered in both
        // for the two kinds of spent row.
        list.spent.grant_ids.insert(vk::GroundId{vk::id16_text(id16(0xEE))});
        list.spent.endorse_ids.insert(vk::GroundId{vk::id16_text(id16(0xEE))});
        vk::ListProbe p;
        p.outcome = vk::ListProbe::Healthy{std::move(list)};
        vk::open_store(store, std::move(p));
        // loaded() is dereferenced here, so this has to follow open_store. Later changes to the
        // list also go through loaded(), as the local list has been moved away.
        store.written_notes = store.loaded()->notes;
        // The key stays listed while its removal is pending. That is why its endorsement answers
        // "revoked" where the unlisted leader's answers "unknown".
        vk::deny_now(store, {pending.key().key_id});
        // The second member, the recovery key, starts empty. A recovery test has to set it before
        // checking, or the answer is recover_malformed.
        card = vk::KeyCard{device.key(), std::nullopt, "browser", "linux"};
        proof.key_id = device.key().key_id;
        // The recovery message signs this nonce, so the request built in the Recover test reads it
        // from here.
        proof.nonce_pc = id16(0x44);
    }

    // Builds a new context for each call, so the mode is worked out again from the store as it
    // then stands. The default time of 10 ms is far below kGrantAt and grants still pass, which
    // shows that a grant's issue time is not held against the clock here.
    GroundOutcome check(vk::Ground g, std::uint64_t now = 10, bool with_card = true) {
        GroundContext ctx{a,
                          store,
                          proof,
                          with_card ? &card : nullptr,
                          "sess-1",
                          trusted::admission_mode(&store),
                          now,
                          events};
        return check_admit_ground(g, ctx);
    }
    GroundOutcome grant(const GrantSpec& spec, std::optional<Value> invite) {
        return check(vk::Ground{vk::ground::Grant{spec.value().v, std::move(invite)}});
    }
    // A grant from the owner to the new device. Its pointers lead into this World, so it must not
    // be used with another one.
    GrantSpec spec() {
        GrantSpec s;
        s.key = &device;
        s.by = &owner;
        return s;
    }
};

// "candidate:<ground>" or "refused:<detail>", "noted:<detail>/<note>", "stop:<code>".
std::string answer(const GroundOutcome& out) {
    if (const auto* c = std::get_if<AdmitCandidate>(&out)) return "candidate:" + c->ground;
    const auto& r = std::get<GroundRefusal>(out);
    switch (r.kind) {
        case Kind::Refused: return "refused:" + r.verdict.detail.value_or(r.verdict.code);
        case Kind::Noted: return "noted:" + r.verdict.detail.value_or("") + "/" + r.note.value_or("");
        case Kind::Stop: return "stop:" + r.verdict.code;
    }
    // Reached only if the kind matches no case. The empty text equals no row's answer, so the test
    // would fail and not pass by chance.
    return "";
}

TEST(Grounds, EveryGroundNeedsTheOffersVerifiedCard) {
    World w;
    Obj e = endorsement(w.owner, w.device, id16(1));
    // The last three grounds hold empty objects that would not parse, yet they get the same
    // refusal as the well-formed ones. So the card is looked at before the ground's content.
    const vk::Ground grounds[] = {
        {vk::ground::Endorse{e.v}},
        {vk::ground::Grant{w.spec().value().v, std::nullopt}},
        {vk::ground::FirstUse{Value(Object{})}},
        {vk::ground::Recover{Value(Object{})}},
        {vk::ground::Party{Value(Object{})}},
    };
    for (const vk::Ground& g : grounds) EXPECT_EQ(answer(w.check(g, 10, false)), "refused:key_reg_bad");
}

TEST(Grounds, Endorse) {
    struct Row {
        const char* what;
        std::function<Obj(World&)> make;
        std::string answer;
    };
    // The rows that drop or change a member do so after signing, so their signatures no longer fit
    // either. Their answer is still endorse_malformed, which pins the shape check ahead of the
    // signature check.
    const Row rows[] = {
        {"an active owner vouches", [](World& w) { return endorsement(w.owner, w.device, id16(1)); },
         "candidate:endorse"},
        {"an active guest vouches", [](World& w) { return endorsement(w.guest, w.device, id16(1)); },
         "candidate:endorse"},
        {"no sig", [](World& w) { return endorsement(w.owner, w.device, id16(1)).drop("sig"); },
         "refused:endorse_malformed"},
        {"v 2", [](World& w) { return endorsement(w.owner, w.device, id16(1)).set("v", Value(2)); },
         "refused:endorse_malformed"},
        {"issued_at a real",
         [](World& w) { return endorsement(w.owner, w.device, id16(1)).set("issued_at", Value(1.0)); },
         "refused:endorse_malformed"},
        {"another key", [](World& w) { return endorsement(w.owner, w.guest, id16(1)); },
         "refused:endorse_key_mismatch"},
        {"an unknown signer", [](World& w) { return endorsement(w.leader, w.device, id16(1)); },
         "refused:endorse_signer_unknown"},
        {"a signer whose removal is pending", [](World& w) { return endorsement(w.pending, w.device, id16(1)); },
         "refused:endorse_signer_revoked"},
        {"a spent endorse id", [](World& w) { return endorsement(w.owner, w.device, id16(0xEE)); },
         "refused:endorse_spent"},
        {"signed by another key", [](World& w) { return endorsement(w.owner, w.device, id16(1), &w.owner2); },
         "refused:endorse_bad_sig"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new World per row keeps one row's changes to the store out of the next.
        World w;
        const GroundOutcome out = w.check(vk::Ground{vk::ground::Endorse{r.make(w).v}});
        EXPECT_EQ(answer(out), r.answer);
        if (const auto* c = std::get_if<AdmitCandidate>(&out)) {
            // std::get throws if the change is of another type, which also fails the test.
            const auto& add = std::get<vk::admission_change::Add>(c->change);
            EXPECT_EQ(add.key.key, w.device.key());
            EXPECT_TRUE(std::holds_alternative<vk::add_ground::Endorse>(add.ground));
        }
    }
}

TEST(Grounds, GrantAndItsInvitation) {
    const vk::Id16 token = id16(0x55);
    struct Row {
        const char* what;
        bool strict;
        std::function<void(World&, GrantSpec&)> grant;
        // The invitation: none, or its signer, issue time and changes.
        std::function<std::optional<Value>(World&, const GrantSpec&)> invite;
        std::string answer;
        // Last and defaulted, so that only the observe-mode row has to state it: there a grant
        // without an invitation is a candidate, but marked unconfirmed.
        bool unconfirmed = false;
    };
    auto keep = [](World&, GrantSpec&) {};
    // A positive skew dates the invitation before the grant, a negative one after it. With
    // 90'000'000 ms, or 25 hours, the invitation is dated 1'699'910'000'000 and still passes; one
    // millisecond more is refused. On the other side the limit is 3'600'000 ms, one hour.
    auto by_owner = [](std::int64_t skew) {
        return [skew](World& w, const GrantSpec& s) -> std::optional<Value> {
            // Dereferences inv_id, so it cannot serve a row that has reset it. Those rows give no
            // invitation or write the id out.
            return invitation(w.owner, *s.inv_id, static_cast<std::uint64_t>(static_cast<std::int64_t>(s.issued_at) - skew)).v;
        };
    };
    auto none = [](World&, const GrantSpec&) -> std::optional<Value> { return std::nullopt; };
    // Some rows break two things at once and so pin the order of the checks. A guest's grant comes
    // with the owner's invitation, yet the answer is grant_not_owner and not
    // invite_owner_mismatch.
    const Row rows[] = {
        {"with its invitation", true, keep, by_owner(1000), "candidate:grant"},
        {"the invitation 25 hours before", true, keep, by_owner(90'000'000), "candidate:grant"},
        {"the invitation 1 ms earlier still", true, keep, by_owner(90'000'001), "refused:invite_expired"},
        {"the invitation an hour after", true, keep, by_owner(-3'600'000), "candidate:grant"},
        {"the invitation later still", true, keep, by_owner(-3'600'001), "refused:invite_expired"},
        {"no invitation, strict", true, [](World&, GrantSpec& s) { s.inv_id.reset(); }, none,
         "refused:invite_missing"},
        {"no invitation, observe", false, [](World&, GrantSpec& s) { s.inv_id.reset(); }, none, "candidate:grant",
         true},
        {"a malformed invitation", false, keep,
         [](World&, const GrantSpec&) -> std::optional<Value> { return Value(Object{}); }, "refused:invite_missing"},
        {"an invitation for another PC", true, keep,
         [](World& w, const GrantSpec& s) -> std::optional<Value> {
             // Properly signed for "pc-2", so the device is the only thing wrong with it.
             return invitation(w.owner, *s.inv_id, s.issued_at, "pc-2").v;
         },
         "refused:invite_bad"},
        {"an invitation of another id", true, keep,
         [](World& w, const GrantSpec& s) -> std::optional<Value> {
             return invitation(w.owner, id16(0x12), s.issued_at).v;
         },
         "refused:invite_bad"},
        {"an invitation by a guest", true, keep,
         [](World& w, const GrantSpec& s) -> std::optional<Value> {
             // The guest's key is listed and the signature is genuine. It is refused because an
             // invitation has to come from an owner.
             return invitation(w.guest, *s.inv_id, s.issued_at).v;
         },
         "refused:invite_bad"},
        {"invitation and grant by two owners", true, keep,
         [](World& w, const GrantSpec& s) -> std::optional<Value> {
             // Both signers are owners and both signatures hold; what fails is that they are not
             // the same owner.
             return invitation(w.owner2, *s.inv_id, s.issued_at).v;
         },
         "refused:invite_owner_mismatch"},
        {"a grant with no inv_id and an invitation", true, [](World&, GrantSpec& s) { s.inv_id.reset(); },
         [](World& w, const GrantSpec& s) -> std::optional<Value> {
             // The id is written out because this row's grant no longer has one to read.
             return invitation(w.owner, id16(0x11), s.issued_at).v;
         },
         "refused:invite_bad"},
        {"another PC", true, [](World&, GrantSpec& s) { s.device_id = "pc-2"; }, by_owner(0), "refused:grant_device"},
        {"another key", true, [](World& w, GrantSpec& s) { s.key = &w.guest; }, by_owner(0),
         "refused:grant_key_mismatch"},
        {"a guest grants", true, [](World& w, GrantSpec& s) { s.by = &w.guest; }, by_owner(0),
         "refused:grant_not_owner"},
        {"an owner whose removal is pending grants", true, [](World& w, GrantSpec& s) { s.by = &w.pending; },
         by_owner(0), "refused:grant_not_owner"},
        {"role owner", true, [](World&, GrantSpec& s) { s.role = "owner"; }, by_owner(0), "refused:grant_role"},
        {"a spent grant id", true, [](World&, GrantSpec& s) { s.grant_id = id16(0xEE); }, by_owner(0),
         "refused:grant_spent"},
        {"the person has an owner key here", true, [](World&, GrantSpec& s) { s.user = 17; }, by_owner(0),
         "noted:grant_role/owner_on_pc"},
        {"the person is a bound owner", true, [](World& w, GrantSpec&) { w.bound_owners.insert(42); }, by_owner(0),
         "noted:grant_role/owner_on_pc"},
        {"signed by another owner", true, [](World& w, GrantSpec& s) { s.sign_with = &w.owner2; }, by_owner(0),
         "refused:grant_bad_sig"},
        {"signed with the ids in the reverse order", true, [](World&, GrantSpec& s) { s.ids_reversed = true; },
         by_owner(0), "refused:grant_bad_sig"},
        {"a token at the PC, none in the grant", true, [&](World& w, GrantSpec&) {
             // Changes the loaded list directly, after the World is built, as a PC whose token was
             // set since the grant was made.
             w.store.loaded()->notes.grant_token = token;
         },
         by_owner(0), "refused:grant_stale"},
        {"the PC's token", true, [&](World& w, GrantSpec& s) {
             w.store.loaded()->notes.grant_token = token;
             s.token = token;
         },
         by_owner(0), "candidate:grant"},
        {"user id 0", true, [](World&, GrantSpec& s) { s.user = 0; }, by_owner(0), "refused:grant_malformed"},
        {"user id 2^53", true, [](World&, GrantSpec& s) { s.user = 9'007'199'254'740'992; }, by_owner(0),
         "refused:grant_malformed"},
        {"username null", true, [](World&, GrantSpec& s) { s.username.reset(); }, by_owner(0), "candidate:grant"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w(r.strict);
        GrantSpec s = w.spec();
        // Has to run before the invitation is made, because that reads the grant's id and issue
        // time, and before w.grant signs the spec.
        r.grant(w, s);
        const GroundOutcome out = w.grant(s, r.invite(w, s));
        EXPECT_EQ(answer(out), r.answer);
        if (const auto* c = std::get_if<AdmitCandidate>(&out)) {
            EXPECT_EQ(c->telegram_user_id, 42);
            EXPECT_EQ(c->role, vk::Role::Guest);
            EXPECT_EQ(c->unconfirmed, r.unconfirmed);
        }
    }
    // Every field must be there: an absent username names the field.
    World w;
    log::ScopedCapture capture;
    GrantSpec s = w.spec();
    // Contrast with the null username in the rows, which is accepted: the member may be null but
    // not missing.
    EXPECT_EQ(answer(w.check(vk::Ground{vk::ground::Grant{s.value().drop("username").v, std::nullopt}})),
              "refused:grant_malformed");
    auto lines = capture->find(kAdmissionTarget, "admission: grant malformed");
    // An assert, not an expect, because the next line indexes the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("why"), "username");
}

TEST(Grounds, PartyGrant) {
    struct Row {
        const char* what;
        std::function<void(World&, GrantSpec&)> grant;
        std::string answer;
        std::optional<std::string> why;
    };
    // The name limit counts characters, not bytes: 128 two-byte characters are 256 bytes and pass,
    // while 129 one-byte characters are refused.
    const Row rows[] = {
        {"the leader grants", [](World&, GrantSpec&) {}, "candidate:party", {}},
        {"128 two-byte characters", [](World&, GrantSpec& s) {
             std::string n;
             for (int i = 0; i < 128; ++i) n += "\xc3\xa9";
             s.name = n;
         },
         "candidate:party", {}},
        {"a name of 129 characters", [](World&, GrantSpec& s) { s.name = std::string(129, 'a'); },
         "refused:grant_malformed", "name"},
        {"a username of 65 characters", [](World&, GrantSpec& s) { s.username = std::string(65, 'a'); },
         "refused:grant_malformed", "username"},
        {"2,049 bytes", [](World&, GrantSpec&) {}, "refused:grant_malformed", "size"},
        {"a member signs", [](World& w, GrantSpec& s) { s.by = &w.guest; }, "refused:party_leader", {}},
        {"a party this PC left", [](World&, GrantSpec& s) { s.party_id = id16(0x34); }, "refused:party_leader", {}},
        {"role owner", [](World&, GrantSpec& s) { s.role = "owner"; }, "refused:grant_role", {}},
        {"spent", [](World&, GrantSpec& s) { s.grant_id = id16(0xEE); }, "refused:grant_spent", {}},
        {"an owner here", [](World&, GrantSpec& s) { s.user = 7; }, "noted:grant_role/owner_on_pc", {}},
        {"signed by another key", [](World& w, GrantSpec& s) { s.sign_with = &w.owner; }, "refused:grant_bad_sig",
         {}},
        {"signed with the ids in the reverse order", [](World&, GrantSpec& s) { s.ids_reversed = true; },
         "refused:grant_bad_sig", {}},
        {"another PC", [](World&, GrantSpec& s) { s.device_id = "pc-2"; }, "refused:grant_device", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w;
        GrantSpec s = w.spec();
        // The leader and the party are set before the row's change, so that a row can replace
        // either of them.
        s.by = &w.leader;
        s.party_id = id16_of(w.party.text);
        r.grant(w, s);
        Obj value = s.value();
        // Found by its text, since the row's own change does nothing. Renaming the row means
        // changing it here too, or the grant goes unpadded and is accepted.
        if (std::string_view(r.what) == "2,049 bytes") {
            // Padded to one byte past the bound with a member nobody reads.
            const std::size_t size = vk::json_size(value.v);
            // The 9 bytes are what the member costs besides its content: a comma, "pad" in quotes,
            // a colon and two quotes. A grant of 600 bytes would get 1,440 letters, and 600 + 9 +
            // 1,440 is 2,049.
            value.set("pad", Value(std::string(2'049 - size - 9, 'x')));
            ASSERT_EQ(vk::json_size(value.v), 2'049u);
        }
        log::ScopedCapture capture;
        EXPECT_EQ(answer(w.check(vk::Ground{vk::ground::Party{value.v}})), r.answer);
        if (r.why) {
            auto lines = capture->find(kAdmissionTarget, "admission: party grant malformed");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].field_text("why"), *r.why);
        }
    }
}

TEST(Grounds, APartyMemberPastTheListsLimitIsToldOnceAnHour) {
    World w;
    // The member's own guest keys fill the person's share of the list.
    for (int i = 0; i < 16 && vk::check_room(*w.store.loaded(), 42, 1, false); ++i) {
        // A fresh key each time, so the list fills with distinct devices of person 42, the user a
        // spec grants to by default.
        auto k = vk::testing::listed(vk::testing::fresh_key(), 42);
        k.role = vk::Role::Guest;
        w.store.loaded()->keys.push_back(k);
    }
    ASSERT_FALSE(vk::check_room(*w.store.loaded(), 42, 1, false));
    GrantSpec s = w.spec();
    s.by = &w.leader;
    s.party_id = id16_of(w.party.text);
    const vk::Ground g{vk::ground::Party{s.value().v}};
    log::ScopedCapture capture;
    // The same grant is offered three times and still answers "limit", not "spent", so a refusal
    // for lack of room does not use up the grant id.
    EXPECT_EQ(answer(w.check(g, 1'000)), "refused:limit");
    EXPECT_EQ(answer(w.check(g, 1'000 + kJournalHourMs - 1)), "refused:limit");
    EXPECT_EQ(answer(w.check(g, 1'000 + kJournalHourMs)), "refused:limit");
    // The first and third calls are journaled. The second comes 1 ms before the hour is over and
    // leaves only the log line checked at the end.
    ASSERT_EQ(w.events.size(), 2u);
    const auto* told = std::get_if<AdmissionKeyEvent::PartyDeviceLimit>(&w.events[0].v);
    ASSERT_NE(told, nullptr);
    EXPECT_EQ(told->party_id, w.party.text);
    EXPECT_EQ(told->telegram_user_id, 42);
    EXPECT_EQ(capture->find(kAdmissionTarget,
                            "admission: a party member's device past the list's limit: told within the hour already")
                  .size(),
              1u);
}

TEST(Grounds, Recover) {
    struct Row {
        const char* what;
        std::function<Value(World&)> ground;
        std::string answer;
    };
    // Rebuilds the request that the PC derives from its own state: device, session, offered key
    // and nonce. These must equal what World::check passes, "sess-1" included, or a genuine
    // recovery signature would fail.
    auto recover = [](World& w, const std::string& data, const Signer& rsig_by) {
        vk::RecoveryRequest r;
        r.device_id = kPc;
        r.session_id = "sess-1";
        r.key.key = w.device.key();
        r.nonce = w.proof.nonce_pc;
        Obj attest;
        attest.set("init_data", Value(data));
        Obj o;
        o.set("kind", Value("recover"));
        o.set("attest", attest.v);
        o.set("rsig", Value(rsig_by.sign_b64(vk::recovery_message(r))));
        return o;
    };
    // The key's id travels in the init data's start_param, so data made for the guest's key is
    // genuinely signed and still refused for this card.
    const Row rows[] = {
        {"attested and signed by the recovery key",
         [&](World& w) { return recover(w, init_data(w.tg, w.device.id(), 30), w.recovery).v; }, "candidate:recover"},
        {"no attest", [&](World& w) { return recover(w, "", w.recovery).drop("attest").v; },
         "refused:recover_malformed"},
        {"no rsig", [&](World& w) { return recover(w, init_data(w.tg, w.device.id(), 30), w.recovery).drop("rsig").v; },
         "refused:recover_malformed"},
        {"init data with a hash", [&](World& w) { return recover(w, init_data(w.tg, w.device.id(), 30, true), w.recovery).v; },
         "refused:attest_has_hash"},
        {"init data for another key", [&](World& w) { return recover(w, init_data(w.tg, w.guest.id(), 30), w.recovery).v; },
         "refused:attest_bad"},
        {"signed by another key", [&](World& w) { return recover(w, init_data(w.tg, w.device.id(), 30), w.owner).v; },
         "refused:recover_bad_sig"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w(false);
        // The same recovery key that is listed with person 30's lost device.
        w.card.rpk = w.recovery.key();
        const GroundOutcome out = w.check(vk::Ground{vk::ground::Recover{r.ground(w)}});
        EXPECT_EQ(answer(out), r.answer);
        if (const auto* c = std::get_if<AdmitCandidate>(&out)) {
            // The person is the one named in the init data. The role matches that of the lost
            // device.
            EXPECT_EQ(c->telegram_user_id, 30);
            EXPECT_EQ(c->role, vk::Role::Guest);
            EXPECT_TRUE(std::holds_alternative<vk::admission_change::Recover>(c->change));
        }
    }
    // A card without a recovery key has no recovery.
    World w(false);
    // The ground is that of the accepted row; only the card differs.
    EXPECT_EQ(answer(w.check(vk::Ground{vk::ground::Recover{recover(w, init_data(w.tg, w.device.id(), 30), w.recovery).v}})),
              "refused:recover_malformed");
}

TEST(Grounds, AFailedRecoverySignatureIsJournaledOnceAnHour) {
    World w(false);
    w.card.rpk = w.recovery.key();
    Obj attest;
    attest.set("init_data", Value(init_data(w.tg, w.device.id(), 30)));
    // Leaves out the "kind" member that the other recovery test sets. The answer is still about
    // the signature, so the ground is read without it.
    Obj o;
    o.set("attest", attest.v);
    // A real signature, but by the wrong key and over other bytes, so it passes as well-formed and
    // fails on verification.
    o.set("rsig", Value(w.owner.sign_b64(std::vector<std::uint8_t>{1, 2, 3})));
    const vk::Ground g{vk::ground::Recover{o.v}};
    // At 5 the failure is journaled, one millisecond short of an hour later it is not, and at the
    // full hour it is again: two events for three refusals.
    for (std::uint64_t now : {std::uint64_t{5}, 5 + kJournalHourMs - 1, 5 + kJournalHourMs}) {
        EXPECT_EQ(answer(w.check(g, now)), "refused:recover_bad_sig");
    }
    ASSERT_EQ(w.events.size(), 2u);
    // The second entry, from the call at the full hour. It names person 30 even though the
    // recovery signature failed.
    const auto* e = std::get_if<AdmissionKeyEvent::RecoverAttempt>(&w.events[1].v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->telegram_user_id, 30);
}

TEST(Grounds, FirstUse) {
    // Signer and key are separate so that a test can sign for a key it does not hold. The user id
    // is signed as decimal text but sent as a number.
    auto first_use = [](const Signer& signer, const vk::ViewerKey& key, std::uint64_t uid) {
        Obj o;
        o.set("uid", Value(uid));
        o.set("sig", Value(signer.sign_b64(
                         vk::signed_message({vk::kFirstUseTag, kPc, key.key_id.bytes, std::to_string(uid)}))));
        return o;
    };
    {
        World w(false);
        EXPECT_EQ(answer(w.check(vk::Ground{vk::ground::FirstUse{first_use(w.device, w.device.key(), 60).v}})),
                  "candidate:first_use");
        EXPECT_EQ(answer(w.check(vk::Ground{vk::ground::FirstUse{first_use(w.owner, w.device.key(), 60).v}})),
                  "refused:first_use_bad_sig");
        // Signed for 60 and then changed to 0, so the signature no longer covers the id that is
        // sent.
        EXPECT_EQ(answer(w.check(vk::Ground{vk::ground::FirstUse{first_use(w.device, w.device.key(), 60).set("uid", Value(0)).v}})),
                  "refused:first_use_bad_sig");
        // Correctly signed, but person 61 is not in the snapshot.
        EXPECT_EQ(answer(w.check(vk::Ground{vk::ground::FirstUse{first_use(w.device, w.device.key(), 61).v}})),
                  "refused:first_use_closed");
        // Being closed out is not enough to be journaled: person 61 has no first-use key in the
        // list, unlike person 50 below.
        EXPECT_TRUE(w.events.empty());
    }
    // A person with a first-use key probes again: per key once an hour, three
    // a day a person.
    World w(false);
    log::ScopedCapture capture;
    std::vector<Signer> keys(4);
    std::uint64_t now = 100;
    // Makes the offer come from another key. The card and the proof have to change together to
    // describe one offer. Each probe moves the clock on by a second, so the five run at 100,
    // 1'100, 2'100, 3'100 and 4'100.
    auto probe = [&](Signer& k) {
        w.card.key = k.key();
        w.proof.key_id = k.key().key_id;
        EXPECT_EQ(answer(w.check(vk::Ground{vk::ground::FirstUse{first_use(k, k.key(), 50).v}}, now)),
                  "refused:first_use_closed");
        now += 1'000;
    };
    probe(keys[0]);
    probe(keys[0]);  // the same key within the hour
    probe(keys[1]);
    probe(keys[2]);  // the third of the day is journaled
    probe(keys[3]);  // the fourth is not
    // Journaled at 100, 2'100 and 3'100. The repeat at 1'100 and the fourth key at 4'100 are the
    // two rate-limited lines checked below.
    ASSERT_EQ(w.events.size(), 3u);
    const auto* e = std::get_if<AdmissionKeyEvent::FirstUseProbe>(&w.events[2].v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->telegram_user_id, 50);
    EXPECT_EQ(e->key, keys[2].key().key_id);
    EXPECT_EQ(e->kind, "browser");
    EXPECT_EQ(capture->find(kAdmissionTarget, "admission: first_use_closed with a first_use key already: probe rate-limited")
                  .size(),
              2u);
    // A day after the first probes the person is journaled again.
    now = 100 + kJournalDayMs + 2'000;
    probe(keys[3]);
    EXPECT_EQ(w.events.size(), 4u);
}

}  // namespace grounds_tests
}  // namespace halvern::core::admission
