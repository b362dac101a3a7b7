/*
 * Drives AgentHandshake without a network, by passing text frames to on_text and looking at the
 * frames and the refusal in the returned step. The agent's side is played with the core code that
 * reads and signs challenges, so the two halves are tested against each other. One test follows a
 * handshake to its end; the other runs a table of refusals, each row on a new Rig.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "core/orchestrator/agent/handshake/challenge.hpp"
#include "core/state/config/identity.hpp"
#include "tools/devbackend/agent_handshake.hpp"

namespace halvern::devbackend {
namespace {

using nlohmann::json;

// The key follows from the byte alone: 3 gives the same identity in each test, and 4 a different
// one.
core::identity::DeviceIdentity identity_of(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    return *core::identity::DeviceIdentity::from_seed(seed);
}

std::string hello(const core::identity::DeviceIdentity& id, std::string device = "dev-1") {
    return json{{"type", "agent_hello"}, {"protocol_version", 1}, {"device_id", device}, {"pubkey", id.public_key_base64()}}
        .dump();
}

// Signs whatever nonce the frame carries, under the identity passed in, which lets a case sign
// with the wrong one. std::get throws if the nonce can't be read.
std::string auth_for(const core::identity::DeviceIdentity& id, const std::string& challenge_frame) {
    auto nonce = core::handshake::read_challenge_nonce(json::parse(challenge_frame).at("nonce").get<std::string>());
    auto sig = core::handshake::sign_challenge(id, std::get<core::handshake::ChallengeNonce>(nonce));
    return json{{"type", "agent_auth"}, {"signature", *sig}}.dump();
}

// Supplies predictable nonces: the first is 32 bytes of 1, the second 32 bytes of 2. The generator
// captures this, so a Rig must outlive the handshakes it makes.
struct Rig {
    KeyBook keys;
    std::uint8_t next = 1;
    AgentHandshake make(ReadyConfig ready = {}) {
        return AgentHandshake(std::move(ready), [this] {
            std::array<std::uint8_t, 32> n{};
            n.fill(next++);
            return n;
        }, keys);
    }
};

TEST(AgentHandshake, SignedByTheAgentIsReady) {
    Rig rig;
    ReadyConfig ready;
    // The two flags get different values, so a frame that swapped them would fail below.
    ready.nonce_pool = true;
    ready.secure_desktop = false;
    ready.bindings = json::array({json{{"telegram_user_id", 5}}});
    auto hs = rig.make(ready);
    const auto id = identity_of(3);
    auto step = hs.on_text(hello(id));
    ASSERT_EQ(step.send.size(), 1u);
    EXPECT_FALSE(step.refused);
    auto challenge = json::parse(step.send[0]);
    EXPECT_EQ(challenge.at("type"), "challenge");
    EXPECT_EQ(base::base64_decode(challenge.at("nonce").get<std::string>())->size(), 32u);

    step = hs.on_text(auth_for(id, step.send[0]));
    ASSERT_EQ(step.send.size(), 1u);
    EXPECT_FALSE(step.refused);
    auto r = json::parse(step.send[0]);
    EXPECT_EQ(r.at("type"), "agent_ready");
    EXPECT_EQ(r.at("protocol_version"), 1);
    EXPECT_EQ(r.at("nonce_pool"), true);
    EXPECT_EQ(r.at("secure_desktop"), false);
    // No party was configured, and the frame is expected to leave the member out, not to send it
    // empty.
    EXPECT_FALSE(r.contains("party"));
    EXPECT_EQ(r.at("bindings").size(), 1u);
    EXPECT_TRUE(hs.authenticated());
    EXPECT_EQ(hs.device_id(), "dev-1");
    // A deadline that fires after success must not undo it.
    EXPECT_FALSE(hs.on_timeout().refused);
}

TEST(AgentHandshake, Refusals) {
    const auto id = identity_of(3);
    const auto other = identity_of(4);
    // run receives the Rig as well, because one case needs a second handshake over the same key
    // book.
    struct Case {
        const char* name;
        std::function<AgentHandshake::Step(Rig&, AgentHandshake&)> run;
        const char* code;
    };
    const Case cases[] = {
        {"auth first", [&](Rig&, AgentHandshake& hs) { return hs.on_text(R"({"type":"agent_auth","signature":"x"})"); },
         "not_authenticated"},
        {"not JSON", [&](Rig&, AgentHandshake& hs) { return hs.on_text("{nope"); }, "bad_json"},
        {"an array", [&](Rig&, AgentHandshake& hs) { return hs.on_text("[1,2]"); }, "bad_json"},
        {"oversized", [&](Rig&, AgentHandshake& hs) { return hs.on_text(std::string(kMaxHandshakeFrame + 1, ' ')); },
         "bad_json"},
        {"short key", [&](Rig&, AgentHandshake& hs) {
             // Four base64 characters carry three bytes, far from the 32 of an Ed25519 public key.
             return hs.on_text(json{{"type", "agent_hello"}, {"device_id", "d"}, {"pubkey", "AAAA"}}.dump());
         }, "invalid_pubkey"},
        {"signed by another key", [&](Rig&, AgentHandshake& hs) {
             auto c = hs.on_text(hello(id));
             // The signature is well formed and made over the right nonce; only the key differs
             // from the one announced in the hello.
             return hs.on_text(auth_for(other, c.send[0]));
         }, "bad_signature"},
        {"nonce alone signed", [&](Rig&, AgentHandshake& hs) {
             auto c = hs.on_text(hello(id));
             auto nonce = *base::base64_decode(json::parse(c.send[0]).at("nonce").get<std::string>());
             // The right key and the right nonce, but the bare nonce bytes are signed. The refusal
             // shows that sign_challenge covers more than those.
             auto sig = id.sign(nonce);
             return hs.on_text(json{{"type", "agent_auth"}, {"signature", base::base64_encode(*sig)}}.dump());
         }, "bad_signature"},
        {"device id seen with another key", [&](Rig& rig, AgentHandshake& hs) {
             // hs already exists when this handshake is made, so it can learn of the first key
             // only through the shared key book, at the time of its own hello. The first handshake
             // never authenticates: its hello is enough to bind the id to the key.
             auto first = rig.make();
             (void)first.on_text(hello(id, "dev-9"));
             return hs.on_text(hello(other, "dev-9"));
         }, "pubkey_mismatch"},
        {"too slow", [&](Rig&, AgentHandshake& hs) {
             (void)hs.on_text(hello(id));
             // The hello was accepted and the challenge is still open, so the deadline falls in
             // the middle of the handshake.
             return hs.on_timeout();
         }, "auth_timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto hs = rig.make();
        auto step = c.run(rig, hs);
        // Must be an ASSERT, since the next line dereferences the value. A failure here leaves the
        // whole test, so later rows don't run.
        ASSERT_TRUE(step.refused);
        EXPECT_EQ(*step.refused, c.code);
        ASSERT_EQ(step.send.size(), 1u);
        auto frame = json::parse(step.send[0]);
        EXPECT_EQ(frame.at("type"), "error");
        EXPECT_EQ(frame.at("code"), c.code);
        EXPECT_FALSE(hs.authenticated());
        // A refusal is final: even a correct hello gets no frame back.
        EXPECT_TRUE(hs.on_text(hello(id)).send.empty());
    }
}

}  // namespace
}  // namespace halvern::devbackend
