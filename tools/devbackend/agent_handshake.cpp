/*
 * Runs the server side of an agent's login as a state machine that is fed one text frame at a
 * time. A valid hello records the device's key and is answered with a challenge nonce; a valid
 * Ed25519 signature over that challenge is answered with the ready frame. Each call hands back a
 * Step with the frames to send and a code that is empty unless the handshake was refused. A
 * refusal is final: later frames and timeouts then give an empty Step.
 */
#include "tools/devbackend/agent_handshake.hpp"

#include <openssl/evp.h>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/handshake/challenge.hpp"
#include "tools/devbackend/log_target.hpp"

namespace halvern::devbackend {

namespace {

// Ed25519 hashes inside the algorithm, so the digest argument stays null and the whole message
// goes through one EVP_DigestVerify call, with no update steps.
bool verify_ed25519(const std::array<std::uint8_t, 32>& pubkey, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pubkey.data(), pubkey.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    // Reached on failure too; OpenSSL accepts a null context here.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Returns a copy, so the value outlives the parsed object, which on_text later moves into hello_.
// A missing member and one that is not a string both give nullopt.
std::optional<std::string> text_member(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string error_frame(std::string_view code, std::string_view message) {
    return nlohmann::json{{"type", "error"}, {"code", code}, {"message", message}}.dump();
}

AgentHandshake::AgentHandshake(ReadyConfig ready, NonceSource nonces, KeyBook& keys)
    : ready_(std::move(ready)), nonces_(std::move(nonces)), keys_(keys) {}

AgentHandshake::Step AgentHandshake::refuse(std::string code, std::string message) {
    HLOG_INFO(kTarget, "devbackend: handshake refused", {"code", code}, {"message", message},
              {"device_id", device_id_.empty() ? std::string("-") : device_id_});
    state_ = State::Refused;
    return Step{{error_frame(code, message)}, code};
}

// A timer that fires after the handshake has ended, either way, changes nothing.
AgentHandshake::Step AgentHandshake::on_timeout() {
    if (state_ == State::Ready || state_ == State::Refused) return {};
    return refuse("auth_timeout", "the handshake took too long");
}

AgentHandshake::Step AgentHandshake::on_text(std::string_view frame) {
    if (state_ == State::Refused) return {};
    // Checked before parsing, so an oversized frame costs no JSON work.
    if (frame.size() > kMaxHandshakeFrame) return refuse("bad_json", "frame too large");
    nlohmann::json j = nlohmann::json::parse(frame, nullptr, false);
    // With exceptions turned off, a parse error comes back as a discarded value.
    if (j.is_discarded() || !j.is_object()) return refuse("bad_json", "not a JSON object");
    const auto type = text_member(j, "type");
    if (!type) return refuse("bad_json", "no type");

    if (state_ == State::AwaitHello) {
        if (*type != "agent_hello") return refuse("not_authenticated", "agent_hello first");
        auto device = text_member(j, "device_id");
        auto pubkey = text_member(j, "pubkey");
        if (!device || device->empty() || !pubkey) return refuse("bad_message", "agent_hello without device_id or pubkey");
        auto raw = base::base64_decode(*pubkey);
        // The copy into the fixed-size pubkey_ below relies on this length check.
        if (!raw || raw->size() != 32) return refuse("invalid_pubkey", "pubkey is not 32 bytes of base64");
        device_id_ = *device;
        // emplace leaves an existing entry as it is, so a known device id must send the same
        // base64 text as the one stored.
        auto [seen, inserted] = keys_.emplace(device_id_, *pubkey);
        if (!inserted && seen->second != *pubkey) return refuse("pubkey_mismatch", "this device id has another key");
        std::copy(raw->begin(), raw->end(), pubkey_.begin());
        hello_ = std::move(j);
        // Kept because the signature in agent_auth is checked against this same nonce.
        nonce_ = nonces_();
        state_ = State::AwaitAuth;
        return Step{{nlohmann::json{{"type", "challenge"}, {"nonce", base::base64_encode(nonce_)}}.dump()}, {}};
    }
    if (state_ == State::AwaitAuth) {
        if (*type != "agent_auth") return refuse("not_authenticated", "agent_auth expected");
        auto signature = text_member(j, "signature");
        if (!signature) return refuse("bad_message", "agent_auth without signature");
        auto raw = base::base64_decode(*signature);
        const auto message = core::handshake::challenge_message(nonce_);
        // An Ed25519 signature is 64 bytes. One failure ends the handshake, so a nonce gets a
        // single try.
        if (!raw || raw->size() != 64 || !verify_ed25519(pubkey_, message, *raw)) {
            return refuse("bad_signature", "the signature does not verify");
        }
        state_ = State::Ready;
        nlohmann::json ready{{"type", "agent_ready"},
                             {"protocol_version", ready_.protocol_version},
                             {"min_supported_protocol", ready_.min_supported_protocol},
                             {"bindings", ready_.bindings}};
        // Optional members that are unset are left out of the frame, not sent as null.
        if (ready_.nonce_pool) ready["nonce_pool"] = *ready_.nonce_pool;
        if (ready_.grant_token) ready["grant_token"] = *ready_.grant_token;
        if (ready_.party) ready["party"] = *ready_.party;
        if (ready_.secure_desktop) ready["secure_desktop"] = *ready_.secure_desktop;
        HLOG_INFO(kTarget, "devbackend: agent authenticated", {"device_id", device_id_});
        return Step{{ready.dump()}, {}};
    }
    // In Ready, a well-formed typed frame gets no answer here.
    return {};
}

}  // namespace halvern::devbackend
