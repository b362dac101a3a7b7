// Grounds an independent viewer made from the byte layouts alone (the Node
// script of the viewer keys' tests, WebCrypto P-256 and node:crypto
// Ed25519) give candidates here.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "core/admission/admission/grounds.hpp"
#include "core/admission/trusted/records.hpp"
#include "core/admission/viewer_keys/tests/node_fixtures.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission {
namespace node_grounds_tests {

using base::json::Value;

std::filesystem::path script_dir() {
    const char* data = std::getenv("HALVERN_TEST_DATA");
    return (std::filesystem::path(data ? data : ".") / "../../../viewer_keys/tests/data").lexically_normal();
}

const std::string& text_of(const Value& v, std::string_view member) { return v.find(member)->as_string(); }

vk::ViewerKey key_of(const Value& who) {
    auto k = vk::key_id_of_spki(*base::base64url_decode(text_of(who, "spki")));
    EXPECT_TRUE(k);
    return *k;
}

vk::Id16 id16_of(const std::string& text) {
    auto bytes = base::base64url_decode(text);
    vk::Id16 id{};
    if (bytes && bytes->size() == 16) std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

class NodeGrounds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (auto made = vk::testing::make_node_fixtures(script_dir())) fixtures_ = new Value(std::move(*made));
    }
    void SetUp() override {
        if (fixtures_ == nullptr) GTEST_SKIP() << "node is not installed";
        const Value& f = *fixtures_;
        a.device_id = text_of(*f.find("offer"), "device_id");
        a.telegram = vk::testing::telegram_keys_of(*f.find("telegram"));
        auto p = vk::parse_offer_proof(*f.find("proof"));
        ASSERT_TRUE(p) << p.error();
        proof = *p;
        auto c = vk::verify_key_card(*proof.key_reg);
        ASSERT_TRUE(c) << c.error();
        card = *c;
    }

    // A list with the script's owner (person 7) and its grant token, in the
    // mode given; `more` adds to it.
    void open(bool strict, const std::function<void(vk::KeyList&)>& more = {}) {
        const Value& f = *fixtures_;
        vk::KeyList list;
        list.trusted_devices_mode = strict;
        list.keys.push_back(vk::testing::listed(key_of(*f.find("owner")), 7));
        list.notes.grant_token = id16_of(text_of(f, "grant_token"));
        if (more) more(list);
        vk::ListProbe probe;
        probe.outcome = vk::ListProbe::Healthy{std::move(list)};
        vk::open_store(store, std::move(probe));
    }

    GroundOutcome check(std::string_view kind, const Value* ground = nullptr) {
        const vk::Ground* g = nullptr;
        for (const vk::Ground& each : proof.admit) {
            if (ground_name(each) == kind) g = &each;
        }
        vk::Ground own;
        if (ground != nullptr) own.kind = vk::ground::Party{*ground};
        GroundContext ctx{a,     store, proof, &card, text_of(*fixtures_->find("offer"), "session"),
                          trusted::admission_mode(&store), 10, events};
        return check_admit_ground(ground != nullptr ? own : *g, ctx);
    }

    static std::string answer(const GroundOutcome& out) {
        if (const auto* c = std::get_if<AdmitCandidate>(&out)) return c->ground;
        const auto& r = std::get<GroundRefusal>(out);
        return r.verdict.code + "/" + r.verdict.detail.value_or("-");
    }

    static inline Value* fixtures_ = nullptr;
    Admission a;
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    vk::OfferProof proof;
    vk::KeyCard card;
    std::vector<AdmissionKeyEvent> events;
};

TEST_F(NodeGrounds, EndorseGrantAndPartyGrantGiveCandidates) {
    open(true, [](vk::KeyList& list) {
        list.notes.parties.push_back(vk::Delegation{vk::GroundId{text_of(*fixtures_->find("party_grant"), "party_id")},
                                                    "party", vk::Leader{vk::Person{99, {}, {}}, key_of(*fixtures_->find("leader"))},
                                                    list.keys[0].key.key_id, 1});
    });
    EXPECT_EQ(answer(check("endorse")), "endorse");
    EXPECT_EQ(answer(check("grant")), "grant");
    EXPECT_EQ(answer(check("party", fixtures_->find("party_grant"))), "party");
    // Without the PC's current grant token both grants are stale.
    store.loaded()->notes.grant_token.reset();
    EXPECT_EQ(answer(check("grant")), "admit_refused/grant_stale");
    EXPECT_EQ(answer(check("party", fixtures_->find("party_grant"))), "admit_refused/grant_stale");
}

TEST_F(NodeGrounds, FirstUseAndRecoveryGiveCandidates) {
    const vk::ViewerKey recovery = key_of(*fixtures_->find("recovery"));
    open(false, [&](vk::KeyList& list) {
        list.first_use_snapshot = vk::FirstUseSnapshot{1, {vk::SnapshotPerson{vk::Person{4242, {}, {}}, vk::Role::Guest}}};
        // Person 4242's lost device carried the same recovery key.
        auto lost = vk::testing::listed(vk::testing::fresh_key(), 4242);
        lost.role = vk::Role::Guest;
        lost.rpk = recovery;
        list.keys.push_back(lost);
    });
    EXPECT_EQ(answer(check("recover")), "recover");
    store.loaded()->keys.pop_back();
    EXPECT_EQ(answer(check("first_use")), "first_use");
}

}  // namespace node_grounds_tests
}  // namespace halvern::core::admission
