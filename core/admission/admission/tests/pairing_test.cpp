// Pairing requests and the allow press on a manual clock, with key cards
// signed in the test and a real store.
#include "core/admission/admission/pairing.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/admission/tests/pairing_fixtures.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission {
namespace pairing_tests {

using base::json::Object;
using base::json::Value;
using vk::testing::Signer;
using testing::card_of;
using Fate = ViewerKeyFate;
using OutKind = AllowOutcome::Kind;

// Member order matters: the two signers are constructed before the constructor body runs, since
// the list is built from their keys. bound_owners stays empty unless a test fills it, so person 7
// counts as an owner here through the listed key alone.
struct World {
    Admission a;
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    Signer owner;  // person 7's listed owner key
    Signer guest;  // person 8's listed guest key
    std::vector<std::int64_t> bound_owners;

    // Opens the store with a healthy list holding both keys, then opens the pairing panel under
    // token 5. Without that opening a request with a key would come back as IgnoredNoPanel.
    explicit World(bool strict = true) {
        vk::KeyList list = testing::owner_and_guest(owner.key(), guest.key(), strict);
        vk::ListProbe p;
        p.outcome = vk::ListProbe::Healthy{std::move(list)};
        vk::open_store(store, std::move(p));
        pairing_panel(a, true, 5);
    }
    // A nullopt key stands for a request that carries no viewer key at all, which is answered
    // Absent, unlike a key that cannot be read, which is Invalid.
    Fate request(const std::string& id, std::int64_t user, std::optional<Value> key, std::uint64_t now = 0) {
        return on_pair_request(a, PairRequestMessage{id, user, "Ann", std::nullopt, std::move(key)}, now);
    }
    // The default window {5, 0} repeats the token the constructor opened the panel with and counts
    // no session, so a press finds the trust window unchanged. Tests move the first number, as in
    // {6, 0}, or the second, as in {5, 1}, to disturb it.
    AllowOutcome press(const std::string& id, vk::Role role, bool via_pc_allow = false, bool second_step = false,
                       TrustWindow window = {5, 0}, std::uint64_t now = 10) {
        return allow_pair_request(a, store, bound_owners, window, AllowPress{id, std::nullopt, role, via_pc_allow, second_step},
                                  now);
    }
};

// One panel opening accepts one key. r0 comes without a key and leaves the opening unused, r1
// takes it, and from then on cards are ignored until the panel is opened again, while keyless
// requests such as r3 are still answered Absent.
TEST(PairRequests, ViewerKeysOnePerPanelOpeningAndTheFirstRequestWins) {
    World w;
    Signer one, two, three;
    EXPECT_EQ(w.request("r0", 41, std::nullopt), Fate::Absent);
    // The id r0 is already waiting, so the card sent with it is dropped and the entry keeps having
    // none. The ignored card does not use up the opening either: r1 is accepted right after it.
    EXPECT_EQ(w.request("r0", 43, card_of(two)), Fate::IgnoredRepeat);
    EXPECT_FALSE(w.a.pairs.waiting.at("r0").card);
    EXPECT_EQ(w.request("r1", 42, card_of(one)), Fate::Accepted);
    // A second r1 from another person and without a key changes nothing: the entry keeps person 42
    // and the card accepted first.
    EXPECT_EQ(w.request("r1", 43, std::nullopt), Fate::Absent);
    EXPECT_EQ(w.a.pairs.waiting.at("r1").telegram_user_id, 42);
    EXPECT_EQ(w.a.pairs.waiting.at("r1").card->card.key, one.key());
    EXPECT_EQ(w.request("r2", 44, card_of(two)), Fate::IgnoredWindowUsed);
    // The same id and person as the accepted request, with another card: the answer is the used
    // opening, not IgnoredRepeat as for r0, which came before a card had been accepted.
    EXPECT_EQ(w.request("r1", 42, card_of(two)), Fate::IgnoredWindowUsed);
    EXPECT_EQ(w.request("r3", 45, std::nullopt), Fate::Absent);
    pairing_panel(w.a, false, 5);
    EXPECT_EQ(w.request("r4", 46, card_of(three)), Fate::IgnoredNoPanel);
    pairing_panel(w.a, true, 6);
    // An unreadable card does not spend the opening, so r6 can still be accepted under token 6,
    // and its card remembers that token.
    EXPECT_EQ(w.request("r5", 47, Value("not a card")), Fate::Invalid);
    EXPECT_EQ(w.request("r6", 48, card_of(three)), Fate::Accepted);
    EXPECT_EQ(w.a.pairs.waiting.at("r6").card->panel_token, 6u);
}

// The signature covers the key, kind and platform but not the note, so the padding changes the
// size of the card and leaves its signature valid.
TEST(PairRequests, AViewerKeyOf1024BytesIsJudgedAndOneMoreIsTooLarge) {
    Signer key;
    const std::size_t base = vk::json_size(card_of(key));
    // `"note":""` and a comma add 10 bytes beyond the pad.
    const std::size_t pad = 1'024 - base - 10;
    ASSERT_EQ(vk::json_size(card_of(key, pad)), 1'024u);
    World w;
    EXPECT_EQ(w.request("r1", 42, card_of(key, pad)), Fate::Accepted);
    // A second World is needed because the accepted card has spent the panel opening of the first.
    World big;
    log::ScopedCapture capture;
    EXPECT_EQ(big.request("r1", 42, card_of(key, pad + 1)), Fate::Invalid);
    auto lines = capture->find(kAdmissionTarget, "admission: pair_request: viewer_key refused");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("why"), "size");
    EXPECT_TRUE(big.a.pairs.waiting.contains("r1"));  // the request waits without a key
}

// With 32 requests waiting, the 33rd pushes out the oldest, r1. Then r2 is the oldest, but it is
// on screen, so r34 pushes out r3 instead and the count stays at 32.
TEST(PairRequests, TheBoundSparesTheRequestOnScreen) {
    World w;
    for (int i = 1; i <= 32; ++i) (void)w.request("r" + std::to_string(i), i, std::nullopt);
    (void)w.request("r33", 33, std::nullopt);
    EXPECT_FALSE(w.a.pairs.waiting.contains("r1"));
    EXPECT_EQ(w.a.pairs.waiting.size(), 32u);
    pair_request_on_screen(w.a, "r2");
    (void)w.request("r34", 34, std::nullopt);
    EXPECT_TRUE(w.a.pairs.waiting.contains("r2"));
    EXPECT_FALSE(w.a.pairs.waiting.contains("r3"));
}

TEST(PairRequests, ARequestWaits180Seconds) {
    World w;
    (void)w.request("r1", 42, std::nullopt, 1'000);
    // The wait ends exactly at its limit: a request made at 1'000 can be answered up to 1'000 +
    // kPairRequestWaitMs - 1 and is gone one millisecond later.
    EXPECT_TRUE(answer_pair_request(w.a, "r1", 1'000 + kPairRequestWaitMs - 1));
    EXPECT_FALSE(answer_pair_request(w.a, "r1", 1'000 + kPairRequestWaitMs));
    (void)w.request("r2", 42, std::nullopt, 0);
    // An ended request cannot be answered even 1 ms after it came, long before its wait runs out.
    pairing_request_ended(w.a, "r2");
    EXPECT_FALSE(answer_pair_request(w.a, "r2", 1));
}

// SecondStep and Role leave the request waiting so that the press can be repeated, while GoAhead
// uses it up. Person 7 is a listed owner, so pressing Guest for them gives Role.
TEST(AllowPress, AnOwnersNewDeviceNeedsTheSecondStep) {
    World w;
    Signer phone;
    (void)w.request("r1", 7, card_of(phone));
    EXPECT_EQ(w.press("r1", vk::Role::Owner).kind, OutKind::SecondStep);
    EXPECT_TRUE(w.a.pairs.waiting.contains("r1"));
    EXPECT_EQ(w.press("r1", vk::Role::Guest).kind, OutKind::Role);
    EXPECT_TRUE(w.a.pairs.waiting.contains("r1"));
    // A guest's session is live: the owner's key is not taken.
    const AllowOutcome via = w.press("r1", vk::Role::Owner, true);
    EXPECT_EQ(via.kind, OutKind::GoAhead);
    EXPECT_FALSE(via.key_id);
    EXPECT_FALSE(via.staged);
    EXPECT_TRUE(w.a.pairs.pc_allow.empty());
    // Even with the second step done there is nothing left to allow, because the press before it
    // took r1 out of the waiting requests.
    EXPECT_EQ(w.press("r1", vk::Role::Owner, false, true).kind, OutKind::NotWaiting);

    (void)w.request("r2", 7, std::nullopt);
    // Opening the panel again lets another key in, since r1's card spent the first opening. The
    // token stays 5 to match the default window of press, which keeps the write from being
    // unconfirmed.
    pairing_panel(w.a, true, 5);
    (void)w.request("r3", 7, card_of(phone));
    const AllowOutcome go = w.press("r3", vk::Role::Owner, false, true);
    EXPECT_EQ(go.kind, OutKind::GoAhead);
    EXPECT_EQ(go.key_id, phone.key().key_id);
    EXPECT_FALSE(go.unconfirmed);
    ASSERT_TRUE(go.staged);
    // Tickets count from 1 in a fresh Admission, and the keyless and PC-allowed presses above
    // staged nothing, so this is the first. The write waits under its ticket with no session tied
    // to it yet.
    EXPECT_EQ(go.staged->ticket, 1u);
    EXPECT_TRUE(w.a.waiting_writes.contains(1));
    EXPECT_FALSE(w.a.waiting_writes.at(1).session);
    // No key: the binding goes ahead with nothing written.
    const AllowOutcome bare = w.press("r2", vk::Role::Owner);
    EXPECT_EQ(bare.kind, OutKind::GoAhead);
    EXPECT_FALSE(bare.key_id);
}

TEST(AllowPress, WritesOfAGuestsKey) {
    // One press and what it should leave behind. The key function returns either the fresh signer
    // or the World's listed guest, ticket says whether a write is staged, and refusal and word say
    // why none is.
    struct Row {
        const char* what;
        bool strict;
        std::function<const Signer*(World&, Signer&)> key;
        std::int64_t user;
        TrustWindow window;
        bool ticket;
        bool unconfirmed;
        std::optional<Verdict> refusal;
        std::optional<std::string> word;
    };
    // Each card arrives under panel token 5. A window of {6, 0} or {5, 1} no longer vouches for
    // it: observe mode still stages the write but marks it unconfirmed, and for the moved window
    // strict mode stages nothing and gives key_unconfirmed. The binding goes ahead in all rows.
    const Row rows[] = {
        {"a new guest", true, [](World&, Signer& fresh) { return &fresh; }, 42, {5, 0}, true, false, {}, {}},
        {"the window moved, observe: unconfirmed", false, [](World&, Signer& fresh) { return &fresh; }, 42, {6, 0},
         true, true, {}, {}},
        {"a session counts, observe: unconfirmed", false, [](World&, Signer& fresh) { return &fresh; }, 42, {5, 1},
         true, true, {}, {}},
        {"the window moved, strict: not written", true, [](World&, Signer& fresh) { return &fresh; }, 42, {6, 0},
         false, true, verdict("key_unconfirmed"), {}},
        {"listed for this person already", true, [](World& w, Signer&) { return &w.guest; }, 8, {5, 0}, false, false,
         {}, {}},
        {"listed for another person", true, [](World& w, Signer&) { return &w.guest; }, 42, {5, 0}, false, false, {},
         "key_other_person"},
    };
    // A new World for each row gives an unspent panel opening and a list in the row's mode. The
    // request is used up in the end even where no key is written.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        World w(r.strict);
        Signer fresh;
        const Signer* key = r.key(w, fresh);
        (void)w.request("r1", r.user, card_of(*key));
        const AllowOutcome out = w.press("r1", vk::Role::Guest, false, false, r.window);
        EXPECT_EQ(out.kind, OutKind::GoAhead);
        EXPECT_EQ(out.key_id, key->key().key_id);
        EXPECT_EQ(out.staged.has_value(), r.ticket);
        EXPECT_EQ(out.unconfirmed, r.unconfirmed);
        EXPECT_EQ(out.refusal, r.refusal);
        EXPECT_EQ(out.word, r.word);
        EXPECT_FALSE(w.a.pairs.waiting.contains("r1"));
    }
    // The list unreadable: the binding goes ahead, nothing written.
    World damaged;
    Signer fresh;
    (void)damaged.request("r1", 42, card_of(fresh));
    // The list is damaged after the request was accepted and before the press, so it is the press
    // that meets the unreadable list.
    damaged.store.list = vk::Damage{};
    const AllowOutcome out = damaged.press("r1", vk::Role::Guest);
    EXPECT_EQ(out.refusal, verdict("key_list_damaged", "read_failed"));
    EXPECT_FALSE(out.staged);
}

TEST(AllowPress, APcAllowKeyWaitsForTheBindingAndIsNeverExtended) {
    World w;
    Signer fresh;
    (void)w.request("r1", 42, card_of(fresh));
    // With a PC allow pending, the key is held under its request id instead of being staged,
    // although the window counts a session.
    const AllowOutcome out = w.press("r1", vk::Role::Guest, true, false, {5, 1}, 1'000);
    EXPECT_EQ(out.kind, OutKind::GoAhead);
    EXPECT_FALSE(out.staged);
    ASSERT_TRUE(w.a.pairs.pc_allow.contains("r1"));
    EXPECT_EQ(w.a.pairs.pc_allow.at("r1").deadline_ms, 1'000 + kPcAllowWaitMs);
    // Pending with 60 s left shortens the hold; a later longer one does not
    // extend it.
    pc_allow_check(w.a, "r1", 42, PcAllowState::Pending, 60'000, 2'000);
    EXPECT_EQ(w.a.pairs.pc_allow.at("r1").deadline_ms, 62'000u);
    // Without a request id the held key is found by its person, 42. The new end would be 3'000 +
    // 600'000 = 603'000, which is later than 62'000, so the deadline stays.
    pc_allow_check(w.a, std::nullopt, 42, PcAllowState::Confirmed, 600'000, 3'000);
    EXPECT_EQ(w.a.pairs.pc_allow.at("r1").deadline_ms, 62'000u);
    // The deadline itself counts as expired: the key is still held at 61'999 and dropped at
    // 62'000.
    pc_allow_expired(w.a, 61'999);
    EXPECT_TRUE(w.a.pairs.pc_allow.contains("r1"));
    pc_allow_expired(w.a, 62'000);
    EXPECT_FALSE(w.a.pairs.pc_allow.contains("r1"));

    // Declined: forgotten at once; the held key also goes with its request.
    (void)w.request("r2", 43, std::nullopt);
    pairing_panel(w.a, true, 5);
    (void)w.request("r3", 43, card_of(fresh));
    (void)w.press("r3", vk::Role::Guest, true);
    ASSERT_TRUE(w.a.pairs.pc_allow.contains("r3"));
    pc_allow_check(w.a, std::nullopt, 43, PcAllowState::Declined, std::nullopt, 20);
    EXPECT_TRUE(w.a.pairs.pc_allow.empty());
}

// The plan is read from the list, the bound owners, the person, the card and the role, with no
// request waiting and no panel open for them. Each case changes one or two of these inputs.
TEST(AllowPlan, ThePreviewOfAPress) {
    World w;
    Signer fresh;
    AcceptedKeyCard card{*vk::verify_key_card(card_of(fresh)), "Ann", std::nullopt, 42, 5};
    AcceptedKeyCard listed{*vk::verify_key_card(card_of(w.guest)), "Ann", std::nullopt, 8, 5};
    using K = AllowPlan::Kind;
    EXPECT_EQ(allow_plan(w.store, {}, 42, nullptr, vk::Role::Guest, false).kind, K::NoKey);
    EXPECT_EQ(allow_plan(w.store, {}, 42, &card, vk::Role::Owner, false).kind, K::Role);
    EXPECT_EQ(allow_plan(w.store, {}, 42, &card, vk::Role::Guest, false).kind, K::Writes);
    EXPECT_EQ(allow_plan(w.store, {}, 8, &listed, vk::Role::Guest, false).kind, K::Already);
    // The same listed key presented by person 42 instead of 8 turns Already into Refused, since
    // the list holds it for someone else.
    AcceptedKeyCard at_other = listed;
    at_other.telegram_user_id = 42;
    const AllowPlan other = allow_plan(w.store, {}, 42, &at_other, vk::Role::Guest, false);
    EXPECT_EQ(other.kind, K::Refused);
    EXPECT_EQ(other.refused, AllowPlan::RefusedKind::OtherPerson);
    EXPECT_EQ(allow_plan(w.store, {}, 42, &card, vk::Role::Guest, true).kind, K::PcAllow);
    // Person 42 has no listed key and counts as an owner through the bound list {42}. With that
    // list empty, the Owner press above gave Role.
    EXPECT_EQ(allow_plan(w.store, {42}, 42, &card, vk::Role::Owner, true).kind, K::OwnerPcAllow);
}

}  // namespace pairing_tests
}  // namespace halvern::core::admission
