/*
 * Tests the decision on a session's first offer and what follows from it: re-offers, ended
 * sessions, removed keys, the attempt journal and the mapping of store refusals to verdicts. Real
 * signers, a real key store and a real nonce batch are put together in World; a test requests a
 * session, builds a signed proof for it and passes both to decide_first_offer. The request has to
 * come first, since an offer for an unknown session is refused. Time is a plain argument, so
 * expiry and rate limits are tested without waiting.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "core/admission/admission/admission.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/proof/offer_proof.hpp"
#include "core/admission/viewer_keys/sdp/sdp_fingerprint.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission {
namespace first_offer_tests {

using base::json::Object;
using base::json::Value;
using vk::testing::Signer;
using Outcome = OfferDecision::Outcome;

const std::string kFp = "7E:8A:C3:9F:3D:E5:2A:53:DF:B6:24:82:00:1A:3D:1F:30:01:C4:B8:E6:70:F2:2B:3F:68:88:FF:9D:F8:EB:3F";
// Differs from kFp in the last byte alone, 3E instead of 3F, so a comparison that stopped early
// would take them as equal.
const std::string kOtherFp =
    "7E:8A:C3:9F:3D:E5:2A:53:DF:B6:24:82:00:1A:3D:1F:30:01:C4:B8:E6:70:F2:2B:3F:68:88:FF:9D:F8:EB:3E";

// The smallest SDP the tests need, with the fingerprint in the video section. `second` adds an
// audio section with its own fingerprint, which gives an offer whose two fingerprints disagree.
std::string sdp(const std::string& fp, const std::string& second = "") {
    std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:sha-256 " +
                    fp + "\r\n";
    if (!second.empty()) s += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fingerprint:sha-256 " + second + "\r\n";
    return s;
}

// Goes through the same SDP reader as the admission, so the proof signs the bytes that reader
// yields. A failed read marks the test as failed but still returns a value.
Fingerprint fp_bytes(const std::string& fp) {
    auto b = vk::sdp_fingerprint(sdp(fp));
    EXPECT_TRUE(b.has_value());
    return b ? *b : Fingerprint{};
}

// Turns a nonce's text into the bytes the nonce book is searched by; text that does not decode to
// 16 bytes gives an all-zero nonce.
vk::Nonce nonce_of(const std::string& text) {
    auto b = base::base64url_decode(text);
    vk::Nonce n{};
    if (b && b->size() == 16) std::copy(b->begin(), b->end(), n.begin());
    return n;
}

// Works on its own copy, so one card or proof can serve as the base of several variants. An
// existing member is removed first, so setting a key twice replaces it instead of leaving a
// duplicate, and the members are sorted by name again after each insertion.
Value with(Value object, const std::string& key, Value v) {
    auto& members = object.as_object();
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    members.emplace_back(key, std::move(v));
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return object;
}

Value card_of(const Signer& s) {
    Value card = Object{};
    card = with(card, "spki", Value(s.spki_b64()));
    card = with(card, "kind", Value("browser"));
    card = with(card, "platform", Value("linux"));
    // The key signs its own card. The kind and platform are written out a second time here and
    // must equal the members set above; a card whose member is changed later no longer verifies,
    // which one of the refusal rows relies on.
    card = with(card, "sig", Value(s.sign_b64(vk::key_reg_message(s.key(), "browser", "linux", std::nullopt))));
    return card;
}

// Describes a proof that World::proof then builds and signs. The signers are borrowed, so they
// must outlive it. Naming one key and signing with another gives a bad signature, and an empty
// nonce text stands for the world's first nonce.
struct Proof {
    explicit Proof(const Signer* named, const Signer* signer = nullptr, std::string nonce_text = "",
                   std::optional<Value> key_card = std::nullopt, std::optional<std::string> admit = std::nullopt)
        : signer(named), sign_with(signer), nonce(std::move(nonce_text)), card(std::move(key_card)),
          grounds(std::move(admit)) {}
    const Signer* signer;     // whose key id the proof names
    const Signer* sign_with;  // who signs; the named key when null
    std::string nonce;
    std::optional<Value> card;
    std::optional<std::string> grounds;  // the `admit` list as JSON text
    // The fingerprint the proof signs. It may differ from the one in the SDP, which is how a proof
    // made for another connection is imitated.
    std::string fp = kFp;
};

// A complete admission with one signer for each state a key can be in. The signers are created
// anew with each World, so a key id from one world means nothing in another. The callback captures
// `this`, so the object must not be moved.
struct World {
    Admission a;
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    Signer owner;    // listed, confirmed, person 7
    Signer shy;      // listed, unconfirmed, person 8
    Signer pending;  // listed, its removal pending
    Signer by_pc, by_server, by_replaced;  // removed keys
    Signer stranger;                       // unknown
    std::vector<std::string> nonces;
    std::vector<std::uint64_t> counts;
    std::vector<std::string> count_sessions;  // the session each count names ("" for none)

    explicit World(bool strict = true) {
        a.device_id = "pc-device-1";
        a.unix_offset_ms = 1'700'000'000'000;
        // The two vectors grow together: entry i of count_sessions names the session that caused
        // entry i of counts, or is empty when the count names none.
        a.sessions_changed = [this](std::uint64_t n, std::string_view session) {
            counts.push_back(n);
            count_sessions.emplace_back(session);
        };
        vk::KeyList list;
        list.trusted_devices_mode = strict;
        list.keys.push_back(vk::testing::listed(owner.key(), 7));
        auto s = vk::testing::listed(shy.key(), 8);
        // Unconfirmed and a guest: strict mode refuses this key, observe mode admits it for a
        // bound person.
        s.unconfirmed = true;
        s.role = vk::Role::Guest;
        list.keys.push_back(s);
        list.keys.push_back(vk::testing::listed(pending.key(), 9));
        // Adds a removed key of person 7 with the given origin. The origin decides which grounds
        // may bring it back, and the time 5 lies far before the endorsement that a later test
        // issues.
        auto tomb = [&](const Signer& k, vk::Origin origin) {
            vk::RemovedKey t;
            t.key = k.key();
            t.telegram_user_id = 7;
            t.origin = std::move(origin);
            t.at = 5;
            list.tombstones.push_back(t);
        };
        tomb(by_pc, vk::origin::Pc{});
        tomb(by_server, vk::origin::Server{});
        tomb(by_replaced, vk::origin::Replaced{owner.key().key_id});
        vk::ListProbe p;
        p.outcome = vk::ListProbe::Healthy{std::move(list)};
        vk::open_store(store, std::move(p));
        store.written_notes = store.loaded()->notes;
        // Done after the store is opened, since the denial applies to the open store. The key
        // stays in the list, which gives the state of a removal not yet carried out.
        vk::deny_now(store, {pending.key().key_id});
        // Issued at time 0, so a nonce's age in the tests equals the `now` they pass.
        auto batch = a.issue_batch(0);
        EXPECT_TRUE(batch.has_value());
        for (const auto& n : batch->nonces) nonces.push_back(n);
    }

    // Every session asks with the first nonce unless told otherwise. The proof may still name
    // another nonce of the batch, as the tests with several admitted sessions do.
    void request(const std::string& session, std::int64_t user = 7, bool with_nonce = true) {
        SessionRequest r;
        r.session = session;
        r.telegram_user_id = user;
        if (with_nonce) r.nonce_pc = nonces[0];
        (void)session_requested(a, r, 0);
    }

    // Signs the session, the device id, the named key's id, the nonce and the fingerprint. Each is
    // taken from what the proof claims, so a test gets a bad signature by choosing another signer
    // or another fingerprint.
    Value proof(const Proof& p, const std::string& session) const {
        const Signer& named = *p.signer;
        const Signer& signer = p.sign_with ? *p.sign_with : named;
        auto nonce = base::base64url_decode(p.nonce.empty() ? nonces[0] : p.nonce);
        EXPECT_TRUE(nonce && nonce->size() == 16);
        const Fingerprint fp = fp_bytes(p.fp);
        const vk::Bytes msg =
            vk::signed_message({vk::kOfferTag, session, a.device_id, named.key().key_id.bytes, *nonce, fp});
        Value v = Object{};
        v = with(v, "v", Value(1));
        v = with(v, "key_id", Value(named.id()));
        v = with(v, "nonce_pc", Value(p.nonce.empty() ? nonces[0] : p.nonce));
        v = with(v, "sig", Value(signer.sign_b64(msg)));
        // Card and grounds are added after the signing and are not part of this message; the card
        // carries a signature of its own.
        if (p.card) v = with(v, "key_reg", *p.card);
        if (p.grounds) v = with(v, "admit", *base::json::parse(*p.grounds));
        return v;
    }

    OfferDecision offer(const std::string& session, std::optional<Proof> p, bool bound, std::uint64_t now = 10,
                        const std::string& text = "") {
        FirstOffer o;
        o.session = session;
        // Without an explicit text the SDP carries the fingerprint the proof signed, so the two
        // agree. A test that wants them to disagree passes its own SDP.
        o.sdp = text.empty() ? sdp(p ? p->fp : kFp) : text;
        if (p) o.proof = proof(*p, session);
        o.bound = bound;
        return decide_first_offer(a, store, o, now);
    }
};

// A stand-in for the ground checks: the ground's kind picks the answer.
GroundOutcome fake_ground(const vk::Ground& g, GroundContext& ctx) {
    // Gives one fixed answer per kind: first_use a confirmed guest candidate, party an unconfirmed
    // one, grant a stale refusal, and any other kind a spent endorsement. The verdicts in the
    // tables follow from these answers, so the rows test the order and effect of grounds, not
    // their checking.
    const std::string name = ground_name(g);
    if (name == "first_use") {
        return AdmitCandidate{vk::admission_change::Notes{}, name, 7, vk::Role::Guest, false};
    }
    if (name == "party") return AdmitCandidate{vk::admission_change::Notes{}, name, 12, vk::Role::Guest, true};
    if (name == "grant") {
        return GroundRefusal{GroundRefusal::Kind::Refused, verdict("admit_refused", "grant_stale"), {}};
    }
    (void)ctx;
    return GroundRefusal{GroundRefusal::Kind::Refused, verdict("admit_refused", "endorse_spent"), {}};
}

TEST(FirstOffer, KeyStateModeAndBindingGiveTheVerdict) {
    const std::string endorse = R"([{"kind":"endorse","endorse":{"v":1}}])";
    const std::string endorse_then_first_use =
        R"([{"kind":"endorse","endorse":{"v":1}},{"kind":"first_use","first_use":{"v":1}}])";
    const std::string party = R"([{"kind":"party","grant":{"v":1}}])";
    const std::string grant_then_endorse = R"([{"kind":"grant","grant":{"v":1}},{"kind":"endorse","endorse":{"v":1}}])";
    struct Row {
        const char* what;
        // A pointer to member, because the keys exist only once the row's own World has been
        // built.
        Signer World::*key;
        bool with_card;
        std::optional<std::string> grounds;
        bool strict;
        bool bound;
        Outcome outcome;
        Verdict verdict;
        std::optional<std::string> ground;
    };
    // In strict mode the binding does not matter for a confirmed key; in observe mode an unbound
    // person is refused even with one. Among grounds, the first refusal is the one reported, but a
    // later candidate still wins: endorse fails and first_use leads to a write. For removed keys
    // the origin counts: a party grant lifts a removal by the server but not one by the PC, and a
    // replaced key stays revoked even with a first_use candidate.
    const Row rows[] = {
        {"confirmed, strict, not bound", &World::owner, false, {}, true, false, Outcome::Admit, verdict("signed"), {}},
        {"confirmed, observe, not bound", &World::owner, false, {}, false, false, Outcome::Refuse, verdict("unbound"), {}},
        {"confirmed, observe, bound", &World::owner, false, {}, false, true, Outcome::Admit, verdict("signed"), {}},
        {"unconfirmed, strict", &World::shy, false, {}, true, true, Outcome::Refuse, verdict("key_unconfirmed"), {}},
        {"unconfirmed, observe, bound", &World::shy, false, {}, false, true, Outcome::Admit, verdict("key_unconfirmed"), {}},
        {"unconfirmed, observe, not bound", &World::shy, false, {}, false, false, Outcome::Refuse, verdict("unbound"), {}},
        {"removal pending", &World::pending, false, {}, true, true, Outcome::Refuse, verdict("key_revoked"), {}},
        {"removal pending, observe", &World::pending, false, {}, false, true, Outcome::Admit, verdict("key_revoked"), {}},
        {"unknown, no card", &World::stranger, false, {}, true, true, Outcome::Refuse, verdict("key_unknown"), {}},
        {"unknown, card, no ground", &World::stranger, true, {}, true, true, Outcome::Refuse, verdict("key_unknown"), {}},
        {"unknown, first reason wins", &World::stranger, true, grant_then_endorse, true, true, Outcome::Refuse,
         verdict("admit_refused", "grant_stale"), {}},
        {"unknown, a candidate", &World::stranger, true, endorse_then_first_use, true, false, Outcome::AfterWrite,
         verdict("signed"), "first_use"},
        {"unknown, unconfirmed candidate", &World::stranger, true, party, true, true, Outcome::AfterWrite,
         verdict("key_unconfirmed"), "party"},
        {"removed by pc, no ground", &World::by_pc, true, {}, true, true, Outcome::Refuse, verdict("key_revoked"), {}},
        {"removed by pc, endorse but no card", &World::by_pc, false, endorse, true, true, Outcome::Refuse,
         verdict("admit_refused", "key_reg_bad"), {}},
        {"removed by pc, endorse refused is no ground", &World::by_pc, true, endorse, true, true, Outcome::Refuse,
         verdict("key_revoked"), {}},
        {"removed by pc, party lifts nothing", &World::by_pc, true, party, true, true, Outcome::Refuse,
         verdict("key_revoked"), {}},
        {"removed by server, party lifts", &World::by_server, true, party, true, true, Outcome::AfterWrite,
         verdict("key_unconfirmed"), "party"},
        {"replaced, never lifted", &World::by_replaced, true, endorse_then_first_use, true, true, Outcome::Refuse,
         verdict("key_revoked"), {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh world per row, since an admitted offer spends the nonce and leaves its session
        // behind.
        World w(r.strict);
        w.a.check_ground = fake_ground;
        w.request("s1");
        const Signer& key = w.*(r.key);
        Proof p{&key, nullptr, "", r.with_card ? std::optional<Value>(card_of(key)) : std::nullopt, r.grounds};
        const OfferDecision d = w.offer("s1", p, r.bound);
        EXPECT_EQ(d.outcome, r.outcome);
        EXPECT_EQ(d.verdict, r.verdict);
        EXPECT_EQ(d.ground, r.ground);
        EXPECT_EQ(d.mode, r.strict ? AdmissionMode::Strict : AdmissionMode::Observe);
        // The nonce is spent only on an admit by a key record or a candidate.
        const bool by_record = d.outcome == Outcome::AfterWrite ||
                               (d.outcome == Outcome::Admit && d.verdict.code != "key_revoked");
        // Looked up at time 10, the default time of the offer. In observe mode a key whose removal
        // is pending is admitted with key_revoked, and its nonce stays unspent all the same.
        EXPECT_EQ(w.a.nonces.find(nonce_of(w.nonces[0]), 10).kind == vk::NonceCheck::Kind::Used, by_record);
        // A refusal also forgets the session, while an admitted or waiting one stays in the map.
        EXPECT_EQ(w.a.requested.contains("s1"), d.outcome != Outcome::Refuse);
        // The ticket joins the two sides: the session names the write it waits for, and the
        // waiting write is found under the same ticket.
        if (d.outcome == Outcome::AfterWrite) {
            ASSERT_TRUE(d.staged);
            EXPECT_EQ(w.a.requested.at("s1").waits_for, d.staged->ticket);
            EXPECT_TRUE(w.a.waiting_writes.contains(d.staged->ticket));
        }
    }
}


TEST(FirstOffer, ASessionThatGoesOnWithAKeyCarriesItsKeyStatus) {
    // `{kid}` stands for the offered key's id; no text: no key status.
    struct Row {
        const char* what;
        bool strict;
        // Each run also reports the key id, because the ids are created with the row's World and
        // cannot be written into the table.
        std::function<OfferDecision(World&, std::string& kid)> run;
        std::optional<std::string> text;
    };
    auto signed_by = [](Signer World::*key, Signer World::*signer, bool bound) {
        // Captures by copy: the returned function runs long after signed_by has returned, when its
        // parameters are gone.
        return [=](World& w, std::string& kid) {
            kid = (w.*key).id();
            return w.offer("s1", Proof{&(w.*key), signer ? &(w.*signer) : nullptr}, bound);
        };
    };
    auto grounded = [](Signer World::*key, std::string grounds) {
        return [=](World& w, std::string& kid) {
            kid = (w.*key).id();
            return w.offer("s1", Proof{&(w.*key), nullptr, "", card_of(w.*key), grounds}, true);
        };
    };
    // The expected texts are compared whole, so the order of the members counts too. `detail`
    // appears with the bad signature and `admit` with a ground, and the other members are there in
    // each text. No text is expected for a refusal or for a session admitted without a readable
    // proof, as there is no key to report on.
    const Row rows[] = {
        {"strict, a confirmed key", true, signed_by(&World::owner, nullptr, false),
         R"({"kid":"{kid}","mode":"strict","t":"ks","verdict":"signed"})"},
        {"observe, an unconfirmed key of a bound person", false, signed_by(&World::shy, nullptr, true),
         R"({"kid":"{kid}","mode":"observe","t":"ks","verdict":"key_unconfirmed"})"},
        {"observe admits a bad signature of a bound person: the detail goes along", false,
         signed_by(&World::owner, &World::shy, true),
         R"({"detail":"bad_sig","kid":"{kid}","mode":"observe","t":"ks","verdict":"proof_invalid"})"},
        {"strict, a candidate waits for its write: the ground goes along", true,
         grounded(&World::stranger, R"([{"kind":"first_use","first_use":{"v":1}}])"),
         R"({"admit":"first_use","kid":"{kid}","mode":"strict","t":"ks","verdict":"signed"})"},
        {"observe, an unconfirmed candidate", false, grounded(&World::by_server, R"([{"kind":"party","grant":{"v":1}}])"),
         R"({"admit":"party","kid":"{kid}","mode":"observe","t":"ks","verdict":"key_unconfirmed"})"},
        {"strict refuses an unconfirmed key", true, signed_by(&World::shy, nullptr, true), std::nullopt},
        {"observe, not bound, refused", false, signed_by(&World::owner, nullptr, false), std::nullopt},
        {"observe admits without a proof: no key", false,
         [](World& w, std::string&) { return w.offer("s1", std::nullopt, true); }, std::nullopt},
        {"observe admits a proof that does not parse: no key", false,
         [](World& w, std::string&) {
             // Called directly, since World::offer builds well-formed proofs only; an empty object
             // has none of the members a proof needs.
             return decide_first_offer(w.a, w.store, FirstOffer{"s1", sdp(kFp), Value(Object{}), true}, 10);
         },
         std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w(r.strict);
        w.a.check_ground = fake_ground;
        w.request("s1");
        std::string kid;
        const OfferDecision d = r.run(w, kid);
        std::optional<std::string> expected = r.text;
        // Replaces the five characters of the placeholder. Rows without a text skip this and
        // expect no key status at all.
        if (expected) expected->replace(expected->find("{kid}"), 5, kid);
        EXPECT_EQ(d.key_status, expected);
    }
}


TEST(FirstOffer, TheStepsRefuseInOrder) {
    // Each row decides session "s1" of a fresh world (strict, bound).
    struct Row {
        const char* what;
        std::function<OfferDecision(World&)> run;
        Verdict verdict;
    };
    // Each row breaks one step, or two to show which is reported first: with two fingerprints and
    // a malformed proof, the parse error wins over fp_bad. No proof gives key_required when the
    // request had a nonce and nonce_stale when it had none.
    const Row rows[] = {
        {"no request", [](World& w) { return w.offer("never", Proof{&w.owner}, true); },
         verdict("nonce_stale", "no_nonce")},
        {"no proof, the request had a nonce", [](World& w) { w.request("s1"); return w.offer("s1", std::nullopt, true); },
         verdict("key_required", "no_proof")},
        {"no proof, no nonce",
         [](World& w) {
             w.request("s1", 7, false);
             return w.offer("s1", std::nullopt, true);
         },
         verdict("nonce_stale", "no_nonce")},
        {"two different fingerprints",
         [](World& w) {
             w.request("s1");
             return w.offer("s1", Proof{&w.owner}, true, 10, sdp(kFp, kOtherFp));
         },
         verdict("proof_invalid", "fp_bad")},
        {"two fingerprints and a malformed proof: the parse comes first",
         [](World& w) {
             w.request("s1");
             FirstOffer o{"s1", sdp(kFp, kOtherFp), Value(Object{}), true};
             return decide_first_offer(w.a, w.store, o, 10);
         },
         verdict("proof_invalid", "malformed")},
        {"a nonce never issued",
         [](World& w) {
             w.request("s1");
             // Sixteen bytes in the right encoding, so the text is well formed and fails only
             // because this admission never issued it.
             return w.offer("s1", Proof{&w.owner, nullptr, base::base64url_encode(std::vector<std::uint8_t>(16, 9))},
                            true);
         },
         verdict("nonce_stale", "nonce_unknown")},
        {"an expired nonce",
         [](World& w) {
             w.request("s1");
             // The batch was issued at 0, so the nonce is one millisecond past its fresh time.
             return w.offer("s1", Proof{&w.owner}, true, vk::kNonceFreshMs + 1);
         },
         verdict("nonce_stale", "nonce_expired")},
        {"a used nonce",
         [](World& w) {
             w.request("s0");
             // The first session must really be admitted, because a refused one would leave the
             // nonce unspent and the second offer would not fail for this reason.
             EXPECT_EQ(w.offer("s0", Proof{&w.owner}, true).outcome, Outcome::Admit);
             w.request("s1");
             return w.offer("s1", Proof{&w.owner}, true);
         },
         verdict("nonce_stale", "nonce_used")},
        {"another key's card",
         [](World& w) {
             w.request("s1");
             // The card is valid by itself but belongs to `shy`, while the proof names `stranger`;
             // the mismatch is reported before any ground is looked at.
             return w.offer("s1", Proof{&w.stranger, nullptr, "", card_of(w.shy)}, true);
         },
         verdict("proof_invalid", "key_mismatch")},
        {"a card that does not verify",
         [](World& w) {
             w.request("s1");
             // Only the kind is changed and the old signature kept, so the card still parses and
             // fails in its verification.
             Value bad = with(card_of(w.stranger), "kind", Value("phone"));
             return w.offer("s1", Proof{&w.stranger, nullptr, "", bad}, true);
         },
         verdict("admit_refused", "key_reg_bad")},
        {"signed by another key",
         [](World& w) {
             w.request("s1");
             return w.offer("s1", Proof{&w.owner, &w.shy}, true);
         },
         verdict("proof_invalid", "bad_sig")},
        {"signed over another fingerprint",
         [](World& w) {
             w.request("s1");
             Proof p{&w.owner};
             p.fp = kOtherFp;
             // The proof signs kOtherFp while the SDP carries kFp. The admission checks against
             // the fingerprint it reads from the SDP, so a genuine signature of the right key
             // still fails.
             return w.offer("s1", p, true, 10, sdp(kFp));
         },
         verdict("proof_invalid", "bad_sig")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w;
        const OfferDecision d = r.run(w);
        EXPECT_EQ(d.outcome, Outcome::Refuse);
        EXPECT_EQ(d.verdict, r.verdict);
        EXPECT_FALSE(d.person);
        // A refused session must not stay behind, whichever step refused it.
        EXPECT_FALSE(w.a.requested.contains("s1"));
    }
}

// The unconfirmed key is refused in strict mode, and a refusal spends no nonce, so all these
// offers can use the same one and only the rate limit changes the answer. Twenty pass at time 5,
// the next is busy, and 50 ms later at least one more may be checked.
TEST(FirstOffer, TheTwentyFirstProofInOneInstantIsBusy) {
    World w;
    for (int i = 0; i < 20; ++i) {
        const std::string s = "s" + std::to_string(i);
        w.request(s);
        EXPECT_NE(w.offer(s, Proof{&w.shy}, true, 5).verdict, verdict("proof_invalid", "busy")) << i;
    }
    w.request("late");
    EXPECT_EQ(w.offer("late", Proof{&w.shy}, true, 5).verdict, verdict("proof_invalid", "busy"));
    w.request("later");
    EXPECT_NE(w.offer("later", Proof{&w.shy}, true, 55).verdict, verdict("proof_invalid", "busy"));
}

TEST(FirstOffer, AnAdmittedKeyTakesTheRecordsPersonAndStagesATouch) {
    World w;
    // The request names person 42 while the key's record belongs to person 7. The record wins: the
    // decision carries person 7 as owner and only notes the mismatch.
    w.request("s1", 42);
    const OfferDecision d = w.offer("s1", Proof{&w.owner}, false);
    ASSERT_EQ(d.outcome, Outcome::Admit);
    EXPECT_EQ(d.note, "identity_mismatch");
    ASSERT_TRUE(d.person);
    EXPECT_EQ(d.person->telegram_user_id, 7);
    EXPECT_EQ(d.person->role, vk::Role::Owner);
    EXPECT_TRUE(d.person->keyed);
    ASSERT_TRUE(d.staged);
    EXPECT_EQ(d.staged->ticket, 1u);
    // Admitting a listed key stages just a touch of its record, under ticket 1, the first this
    // admission hands out.
    EXPECT_TRUE(std::holds_alternative<vk::admission_change::Touch>(d.staged->change));
    // Signed by an owner's listed key: it stops counting against the window.
    EXPECT_FALSE(w.a.requested.at("s1").counts);
    EXPECT_EQ(w.counts.back(), 0u);

    // A second first offer is never decided again.
    const OfferDecision again = w.offer("s1", Proof{&w.owner}, false);
    // The repeated offer is the same in every part and is refused all the same, and the session
    // admitted before is dropped with it.
    EXPECT_EQ(again.outcome, Outcome::Refuse);
    EXPECT_EQ(again.verdict, verdict("fingerprint_changed"));
    EXPECT_FALSE(w.a.requested.contains("s1"));
}

TEST(FirstOffer, ACandidatesWriteHoldsTheUnknownKeysAttempt) {
    World w;
    w.a.check_ground = fake_ground;
    w.request("s1");
    Proof p{&w.stranger, nullptr, "", card_of(w.stranger), R"([{"kind":"first_use","first_use":{"v":1}}])"};
    const OfferDecision d = w.offer("s1", p, true);
    ASSERT_EQ(d.outcome, Outcome::AfterWrite);
    // The attempt is not reported with the decision, because the key may turn out to be known once
    // its write lands. Until then the waiting write holds it, and the store's notes stay empty.
    EXPECT_FALSE(d.attempt);
    const WaitingWrite& write = w.a.waiting_writes.at(d.staged->ticket);
    EXPECT_EQ(write.session, "s1");
    EXPECT_EQ(write.ground, "first_use");
    ASSERT_TRUE(write.held);
    EXPECT_EQ(write.held->attempt.key.key_id, w.stranger.key().key_id);
    EXPECT_TRUE(w.store.loaded()->notes.attempts.empty());
}

// No check_ground is set here, so the real ground checks run and need a genuine endorsement.
TEST(FirstOffer, TheGroundChecksAreTheDefault) {
    // A removed key's own card and an owner's endorsement made after the
    // removal bring it back; another key's endorsement is no candidate.
    World w;
    w.request("s1");
    // Far later than the removal at time 5, as an endorsement must be to bring a removed key back.
    constexpr std::uint64_t kIssued = 1'700'000'000'000;
    vk::Id16 eid{};
    eid.fill(3);
    // The owner signs the id of the removed key together with its own id, the endorsement's id and
    // the time. The same five values have to appear in the JSON below.
    const vk::Bytes msg = vk::signed_message(
        {vk::kEndorseTag, w.by_pc.key().key_id.bytes, w.owner.key().key_id.bytes, eid, vk::be64(kIssued)});
    // The JSON names `by_pc` and `owner` whoever signs. Doubled braces come out of the formatting
    // as single ones.
    auto endorse = [&](const Signer& signer) {
        return fmt::format(R"([{{"kind":"endorse","endorse":{{"v":1,"key_id":"{}","by":"{}","endorse_id":"{}",)"
                           R"("issued_at":{},"sig":"{}"}}}}])",
                           w.by_pc.id(), w.owner.id(), base::base64url_encode(eid), kIssued, signer.sign_b64(msg));
    };
    const OfferDecision d = w.offer("s1", Proof{&w.by_pc, nullptr, "", card_of(w.by_pc), endorse(w.owner)}, true);
    EXPECT_EQ(d.outcome, Outcome::AfterWrite);
    EXPECT_EQ(d.ground, "endorse");
    ASSERT_TRUE(d.staged);
    EXPECT_TRUE(std::holds_alternative<vk::admission_change::Add>(d.staged->change));

    w.request("s2");
    // The endorsement names the key of `by_pc`, but the offer comes from `stranger`, so the answer
    // is a key mismatch although the signature by `shy` is wrong too. It needs the second nonce,
    // as the first was spent by the candidate above.
    const OfferDecision forged =
        w.offer("s2", Proof{&w.stranger, nullptr, w.nonces[1], card_of(w.stranger), endorse(w.shy)}, true);
    EXPECT_EQ(forged.outcome, Outcome::Refuse);
    EXPECT_EQ(forged.verdict, verdict("admit_refused", "endorse_key_mismatch"));
}

// The limit is counted per person over the last day. At 1000 + day - 1 the entry from 1000 still
// counts and the fourth is refused; one millisecond later it has dropped out, leaving 2000 and
// 3000. That this call succeeds also shows that refused attempts are not counted.
TEST(JournalAttempt, ThreeAPersonInADay) {
    Admission a;
    vk::AttemptJournalItem item;
    item.telegram_user_id = 5;
    const std::uint64_t day = 86'400'000;
    EXPECT_TRUE(journal_attempt(a, item, 1000));
    EXPECT_TRUE(journal_attempt(a, item, 2000));
    EXPECT_TRUE(journal_attempt(a, item, 3000));
    EXPECT_FALSE(journal_attempt(a, item, 4000));
    vk::AttemptJournalItem other = item;
    other.telegram_user_id = 6;
    EXPECT_TRUE(journal_attempt(a, other, 4000));
    EXPECT_FALSE(journal_attempt(a, item, 1000 + day - 1));
    EXPECT_TRUE(journal_attempt(a, item, 1000 + day));
}

TEST(SessionRequested, AskForANewBatchUnlessTheNonceIsTheNewest) {
    Admission a;
    auto ask = [&](const std::string& session, std::optional<std::string> nonce) {
        SessionRequest r;
        r.session = session;
        r.nonce_pc = std::move(nonce);
        return session_requested(a, r, 0);
    };
    const std::string some = base::base64url_encode(std::vector<std::uint8_t>(16, 1));
    // Before the first batch was issued a request asks for none, whatever nonce it brings.
    EXPECT_FALSE(ask("none yet", some).want_batch);
    const auto older = a.issue_batch(0);
    const auto newest = a.issue_batch(1);
    ASSERT_TRUE(older && newest);
    EXPECT_TRUE(ask("newest", newest->nonces[2]).want_batch);
    // A nonce of the older batch asks for nothing, as a newer batch has been issued since.
    EXPECT_FALSE(ask("older", older->nonces[0]).want_batch);
    EXPECT_TRUE(ask("absent", std::nullopt).want_batch);
    // Sixteen bytes take 22 characters in unpadded base64url, so 21 are too few. The next line has
    // the right length but characters outside the alphabet. Both are treated like an absent nonce
    // and ask for a batch.
    EXPECT_TRUE(ask("short", some.substr(0, 21)).want_batch);
    EXPECT_TRUE(ask("not base64", std::string(22, '*')).want_batch);
    // A second request for the same session does not overwrite the first: it is reported as
    // repeated, and the record still says that no nonce came.
    const auto repeated = ask("absent", newest->nonces[0]);
    EXPECT_TRUE(repeated.repeated);
    EXPECT_FALSE(a.requested.at("absent").had_nonce);
    // An unreadable nonce still counts as one the request had, though it asked for a new batch.
    EXPECT_TRUE(a.requested.at("short").had_nonce);
}

TEST(Reoffer, GoesOnOnlyWithTheFirstFingerprintAndProof) {
    World w;
    w.request("signed");
    ASSERT_EQ(w.offer("signed", Proof{&w.owner}, true).outcome, Outcome::Admit);
    // Built again from the same key, nonce and fingerprint, which is what a viewer repeats in a
    // re-offer.
    const Value same = w.proof(Proof{&w.owner}, "signed");
    const Value other_nonce = w.proof(Proof{&w.owner, nullptr, w.nonces[1]}, "signed");
    EXPECT_FALSE(decide_reoffer(w.a, "signed", sdp(kFp), same).end);
    EXPECT_FALSE(decide_reoffer(w.a, "signed", sdp(kFp), std::nullopt).end);
    EXPECT_EQ(decide_reoffer(w.a, "signed", sdp(kFp), other_nonce).end, verdict("proof_invalid", "proof_mismatch"));
    // The proof matches here and the fingerprint does not, so the fingerprint decides by itself.
    // An SDP without one ends the same way.
    EXPECT_EQ(decide_reoffer(w.a, "signed", sdp(kOtherFp), same).end, verdict("fingerprint_changed"));
    EXPECT_EQ(decide_reoffer(w.a, "signed", "v=0\r\n", same).end, verdict("fingerprint_changed"));
    EXPECT_EQ(decide_reoffer(w.a, "never", sdp(kFp), same).end, verdict("fingerprint_changed"));

    World observe(false);
    observe.request("unsigned");
    ASSERT_EQ(observe.offer("unsigned", std::nullopt, true).verdict, verdict("unsigned"));
    // An empty object is no valid proof, but in an unsigned session it is not even parsed.
    EXPECT_FALSE(decide_reoffer(observe.a, "unsigned", sdp(kFp), Value(Object{})).end);
}

TEST(Sessions, EndedAndRemovedKeysLeaveTheWindowCount) {
    World o(false);
    // Requested in the order b, a, c, so the sorted result below does not simply repeat the order
    // of the requests. Each session gets its own nonce, because an admission spends it.
    for (const char* s : {"b", "a", "c"}) {
        o.request(s, 8);
        const std::size_t i = std::string_view(s) == "b" ? 0 : std::string_view(s) == "a" ? 1 : 2;
        ASSERT_EQ(o.offer(s, Proof{&o.shy, nullptr, o.nonces[i]}, true).outcome, Outcome::Admit);
    }
    o.request("waiting");
    // Three admitted sessions of an unconfirmed guest and one undecided request: all four count
    // against the window.
    ASSERT_EQ(o.a.window_count(), 4u);
    EXPECT_EQ(o.count_sessions.back(), "waiting") << "a request's count names it";
    const auto ended = end_sessions_of_removed_keys(o.a, {o.shy.key().key_id});
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[0].session, "a");
    EXPECT_EQ(ended[2].session, "c");
    EXPECT_EQ(ended[1].verdict, verdict("key_revoked"));
    EXPECT_EQ(o.counts.back(), 1u);
    // `waiting` is known and counts once; x and y are unknown and add two, which makes 3. When
    // `waiting` ends, the two unknown ones remain.
    EXPECT_EQ(count_unknown_sessions(o.a, {"waiting", "x", "y"}), 3u);
    session_ended(o.a, "waiting");
    EXPECT_EQ(o.counts.back(), 2u);
    EXPECT_EQ(o.count_sessions.back(), "waiting") << "so does its end's";
    // A damaged key list is a refusal code, so the mode of the store is reported. For `unbound`
    // there is none, although the first offer can be refused with it.
    EXPECT_EQ(refusal_key_mode(&o.store, "key_list_damaged"), AdmissionMode::Observe);
    EXPECT_EQ(refusal_key_mode(&o.store, "unbound"), std::nullopt);
}

TEST(VerdictForRefusal, TheGroundDecidesTwoRowsAndOneKind) {
    using C = vk::StoreRefusal::Code;
    using K = GroundRefusal::Kind;
    // Some codes read differently by ground: a removed key is an ordinary refusal for an
    // endorsement but a stop for a grant, a spent ground is named after its kind, and an invalid
    // one is grant_malformed or key_reg_bad. Codes that say nothing about the ground itself, such
    // as a stale base or the party limit, become a failed read of the list.
    struct Row {
        C code;
        const char* ground;
        K kind;
        Verdict verdict;
        std::optional<std::string> note;
    } rows[] = {
        {C::Removed, "endorse", K::Refused, verdict("key_revoked"), {}},
        {C::Removed, "grant", K::Stop, verdict("key_revoked"), {}},
        {C::Spent, "party", K::Refused, verdict("admit_refused", "grant_spent"), {}},
        {C::Spent, "endorse", K::Refused, verdict("admit_refused", "endorse_spent"), {}},
        {C::Invalid, "grant", K::Refused, verdict("admit_refused", "grant_malformed"), {}},
        {C::Invalid, "recover", K::Refused, verdict("admit_refused", "key_reg_bad"), {}},
        {C::InviteIdMismatch, "grant", K::Noted, verdict("admit_refused", "invite_bad"), "binding"},
        {C::GrantRole, "party", K::Noted, verdict("admit_refused", "grant_role"), "owner_on_pc"},
        {C::KeyUnconfirmed, "grant", K::Stop, verdict("key_unconfirmed"), {}},
        {C::FirstUseAgain, "first_use", K::Refused, verdict("admit_refused", "first_use_closed"), {}},
        {C::RecoverAttestation, "recover", K::Refused, verdict("admit_refused", "attest_bad"), {}},
        {C::StaleBase, "endorse", K::Stop, verdict("key_list_damaged", "read_failed"), {}},
        {C::PartyLimit, "party", K::Stop, verdict("key_list_damaged", "read_failed"), {}},
    };
    for (const Row& r : rows) {
        const GroundRefusal got = verdict_for_refusal(vk::StoreRefusal::of(r.code), r.ground);
        EXPECT_EQ(got, (GroundRefusal{r.kind, r.verdict, r.note})) << vk::StoreRefusal::of(r.code).code_name();
    }
    // A party grant refused for its role is treated as if no ground had been offered; a stale
    // grant and a damaged list keep their own verdicts.
    EXPECT_TRUE(counts_as_no_ground("party", verdict_for_refusal(vk::StoreRefusal::of(C::GrantRole), "party")));
    EXPECT_FALSE(counts_as_no_ground("grant", verdict_for_refusal(vk::StoreRefusal::of(C::GrantStale), "grant")));
    EXPECT_FALSE(counts_as_no_ground("endorse", verdict_for_refusal(vk::StoreRefusal::of(C::Damaged), "endorse")));
}

}  // namespace first_offer_tests
}  // namespace halvern::core::admission
