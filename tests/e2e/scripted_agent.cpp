// A scripted PC on the stand-in backend's live link, for the viewer page's
// own tests: it authenticates, hands out a batch of nonces, asks for a
// pairing code, allows the pairing it is asked for, and checks each offer's
// proof with the agent's own proof code (key card, nonce, the offer's DTLS
// fingerprint, the signature bound to the session and this PC; a recovery
// ground's Telegram attestation and recovery signature) — then ends the
// session with what it found. Every step is one JSON line on stdout:
//   {"event":"code","code":"…"}  {"event":"pair_request","card":"ok",…}
//   {"event":"offer","session_id":"…","verdict":"signed"|why not}
// With --nonces-after-relink it hands out no nonces until the first request
// that came without one: then it connects anew, as a PC whose link came up
// again (the backend tells the pages it is online), and hands its batch out
// there. With --end-signed-with R1,R2,… each signed offer, in turn, is ended
// at once with the next reason, as a PC that failed on its side, which then
// connects anew; once the reasons are used, as without the switch. With
// --paused it is a PC its owner paused that hands out no nonces: every
// session request is refused at once as paused.
//   {"event":"relinked"}
//
// usage: halvern_e2e_scripted_agent URL CA_FILE DEVICE_ID [--nonces-after-relink] [--end-signed-with R1,R2,…]
//        [--paused]

#include <openssl/rand.h>

#include <deque>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "core/admission/admission/admission.hpp"
#include "core/admission/viewer_keys/proof/offer_proof.hpp"
#include "core/admission/viewer_keys/sdp/sdp_fingerprint.hpp"
#include "core/admission/viewer_keys/telegram/attestation.hpp"
#include "core/orchestrator/agent/handshake/challenge.hpp"
#include "core/state/config/identity.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace vk = halvern::core::viewer_keys;
using tcp = asio::ip::tcp;
using nlohmann::json;

void say(const json& line) { std::cout << line.dump() << "\n" << std::flush; }

std::string fresh_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
    return halvern::base::base64url_encode(bytes);
}

std::optional<halvern::base::json::Value> strict(const json& j) {
    auto v = halvern::base::json::parse(j.dump());
    if (!v) return std::nullopt;
    return std::move(*v);
}

struct Pc {
    std::string device_id;
    std::set<std::string> issued;
    std::set<std::string> spent;
    std::optional<vk::KeyCard> paired;

    std::string check_card(const json& card) {
        auto value = strict(card);
        if (!value) return "not_json";
        auto verified = vk::verify_key_card(*value);
        if (!verified) return std::string(verified.error());
        paired = std::move(*verified);
        return "ok";
    }

    // A recovery ground: the person's attestation for the new key, and the
    // paired card's recovery key signing the new key into this session.
    std::string check_recover(const vk::OfferProof& proof, const vk::KeyCard& card, const halvern::base::json::Value& ground,
                              const std::string& session) {
        if (!paired || !paired->rpk || !card.rpk || !(*card.rpk == *paired->rpk)) return "recover:rpk";
        const auto* attest = vk::member(ground, "attest");
        const auto* init = attest != nullptr ? vk::member(*attest, "init_data") : nullptr;
        if (init == nullptr || !init->is_string()) return "recover:attest";
        auto user = vk::check_telegram_attestation(init->as_string(), proof.key_id.text);
        if (!user) return std::string("recover:") + user.error().code();
        auto rsig = vk::read_sig_member(ground, "rsig");
        if (!rsig) return "recover:rsig";
        const vk::Bytes message =
            vk::signed_message({vk::kRecoveryTag, device_id, session, card.key.key_id.bytes, proof.nonce_pc});
        if (vk::verify_signature(*card.rpk, message, *rsig) != vk::SignatureCheck::Verified) return "recover:bad_rsig";
        return "recovered:" + std::to_string(user->id);
    }

    std::string check_offer(const json& m) {
        if (!m.contains("proof")) return "no_proof";
        auto value = strict(m["proof"]);
        if (!value) return "not_json";
        auto proof = vk::parse_offer_proof(*value);
        if (!proof) return "malformed:" + std::string(proof.error());
        if (!proof->key_reg) return "card:missing";
        auto card = vk::verify_key_card(*proof->key_reg);
        if (!card) return "card:" + std::string(card.error());
        if (card->key.key_id.text != proof->key_id.text) return "key_mismatch";
        const vk::Ground* recover = nullptr;
        for (const auto& g : proof->admit)
            if (std::holds_alternative<vk::ground::Recover>(g.kind)) recover = &g;
        if (recover == nullptr && (!paired || paired->key.key_id.text != proof->key_id.text)) return "not_paired_key";
        const std::string nonce = halvern::base::base64url_encode(proof->nonce_pc);
        if (!issued.contains(nonce)) return "nonce_unknown";
        if (spent.contains(nonce)) return "nonce_spent";
        auto fp = vk::sdp_fingerprint(m.at("sdp").get<std::string>());
        if (!fp) return std::string("fp_") + vk::refusal_name(fp.error());
        const std::string session = m.at("session_id").get<std::string>();
        if (!halvern::core::admission::offer_signature_ok(*proof, card->key, session, device_id, *fp)) return "bad_sig";
        spent.insert(nonce);
        if (recover != nullptr) {
            return check_recover(*proof, *card, std::get<vk::ground::Recover>(recover->kind).ground, session);
        }
        return "signed";
    }
};

// One authenticated link to the backend as this PC.
class Link {
public:
    Link(asio::io_context& io, asio::ssl::context& tls) : io_(io), ws_(std::make_unique<Stream>(io, tls)) {}

    // Connects and authenticates; false (with the refusal said) when the
    // backend does not take it.
    bool open(const std::string& port, const std::string& device_id) {
        tcp::resolver resolver(io_);
        asio::connect(beast::get_lowest_layer(*ws_), resolver.resolve("127.0.0.1", port));
        ws_->next_layer().handshake(asio::ssl::stream_base::client);
        ws_->handshake("127.0.0.1", "/ws/agent");
        std::array<std::uint8_t, 32> seed{};
        seed.fill(0x5a);
        auto identity = *halvern::core::identity::DeviceIdentity::from_seed(seed);
        send({{"type", "agent_hello"}, {"protocol_version", 1}, {"device_id", device_id},
              {"pubkey", identity.public_key_base64()}});
        auto challenge = read();
        if (!challenge) return false;
        auto nonce = halvern::core::handshake::read_challenge_nonce(challenge->value("nonce", ""));
        auto signature = halvern::core::handshake::sign_challenge(
            identity, std::get<halvern::core::handshake::ChallengeNonce>(nonce));
        send({{"type", "agent_auth"}, {"signature", *signature}});
        auto ready = read();
        if (!ready || ready->value("type", "") != "agent_ready") {
            say({{"event", "refused"}, {"frame", ready ? *ready : json()}});
            return false;
        }
        return true;
    }

    void send(const json& j) {
        ws_->text(true);
        ws_->write(asio::buffer(j.dump()));
    }

    std::optional<json> read() {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_->read(buffer, ec);
        if (ec) return std::nullopt;
        return json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    }

private:
    using Stream = websocket::stream<beast::ssl_stream<tcp::socket>>;
    asio::io_context& io_;
    std::unique_ptr<Stream> ws_;
};

// The reasons of a comma-separated list, in order.
std::deque<std::string> reasons_of(const std::string& list) {
    std::deque<std::string> out;
    std::istringstream in(list);
    for (std::string r; std::getline(in, r, ',');) {
        if (!r.empty()) out.push_back(r);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: halvern_e2e_scripted_agent URL CA_FILE DEVICE_ID [--nonces-after-relink] "
                     "[--end-signed-with R1,R2,...] [--paused]\n";
        return 2;
    }
    bool nonces_after_relink = false;
    bool paused = false;
    std::deque<std::string> end_reasons;
    for (int i = 4; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--nonces-after-relink") {
            nonces_after_relink = true;
        } else if (arg == "--paused") {
            paused = true;
        } else if (arg == "--end-signed-with" && i + 1 < argc) {
            end_reasons = reasons_of(argv[++i]);
        } else {
            std::cerr << "halvern_e2e_scripted_agent: unknown argument " << arg << "\n";
            return 2;
        }
    }
    const std::string url = argv[1];
    const auto port_at = url.rfind(':');
    const std::string port = url.substr(port_at + 1, url.find('/', port_at) - port_at - 1);
    std::ifstream ca_in(argv[2]);
    std::ostringstream ca;
    ca << ca_in.rdbuf();
    Pc pc{argv[3], {}, {}, {}};

    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.add_certificate_authority(asio::buffer(ca.str()));
    tls.set_verify_mode(asio::ssl::verify_peer);
    auto link = std::make_unique<Link>(io, tls);
    if (!link->open(port, pc.device_id)) return 1;
    std::uint64_t batches = 0;
    auto send_batch = [&] {
        json batch = json::array();
        for (int i = 0; i < 8; ++i) {
            const std::string n = fresh_nonce();
            pc.issued.insert(n);
            batch.push_back(n);
        }
        link->send({{"type", "session_nonces"}, {"batch", ++batches}, {"nonces", batch}});
    };
    // A new link in place of this one: the backend replaces the older.
    auto relink = [&] {
        auto fresh = std::make_unique<Link>(io, tls);
        if (!fresh->open(port, pc.device_id)) return false;
        link = std::move(fresh);
        say({{"event", "relinked"}});
        return true;
    };
    bool nonces_held = nonces_after_relink || paused;
    if (!nonces_held) send_batch();
    link->send({{"type", "request_pairing"}});
    say({{"event", "ready"}});

    std::set<std::string> signed_sessions;
    while (auto m = link->read()) {
        const std::string type = m->value("type", "");
        if (type == "ping") {
            link->send({{"type", "pong"}});
        } else if (type == "pairing_code") {
            say({{"event", "code"}, {"code", m->at("code")}});
        } else if (type == "pair_request") {
            const std::string card = m->contains("viewer_key") ? pc.check_card((*m)["viewer_key"]) : "missing";
            say({{"event", "pair_request"}, {"card", card}, {"telegram_user_id", m->at("telegram_user_id")},
                 {"key_id", pc.paired ? pc.paired->key.key_id.text : ""}, {"rpk", pc.paired && pc.paired->rpk},
                 {"has_owner", m->contains("has_owner") ? (*m)["has_owner"] : json()}});
            link->send({{"type", "pair_response"}, {"request_id", m->at("request_id")}, {"accept", card == "ok"},
                        {"role", "guest"}});
        } else if (type == "binding_added") {
            say({{"event", "binding_added"}, {"telegram_user_id", m->at("telegram_user_id")}, {"role", m->at("role")}});
        } else if (type == "session_request") {
            say({{"event", "session_request"}, {"session_id", m->at("session_id")},
                 {"nonce_pc", m->value("nonce_pc", "")}});
            if (paused) {
                link->send({{"type", "session_end"}, {"session_id", m->at("session_id")}, {"reason", "paused_on_pc"}});
            } else if (nonces_held && m->value("nonce_pc", "").empty()) {
                if (!relink()) return 1;
                nonces_held = false;
                send_batch();
            }
        } else if (type == "sdp") {
            const std::string verdict = pc.check_offer(*m);
            const bool admitted = verdict == "signed" || verdict.starts_with("recovered:");
            const std::string sdp = m->value("sdp", "");
            say({{"event", "offer"}, {"session_id", m->at("session_id")}, {"verdict", verdict},
                 {"h264", sdp.find(" H264/90000") != std::string::npos},
                 {"rtx", sdp.find(" rtx/90000") != std::string::npos},
                 {"data", sdp.find("m=application ") != std::string::npos}});
            // A refused offer ends at once; a signed one with its first
            // candidate, so that the page's trickle is seen too, or at once
            // with the PC's own failure when one is scripted.
            if (!admitted) {
                link->send({{"type", "session_end"}, {"session_id", m->at("session_id")}, {"reason", "refused"}});
            } else if (!end_reasons.empty()) {
                link->send({{"type", "session_end"},
                            {"session_id", m->at("session_id")},
                            {"reason", end_reasons.front()}});
                end_reasons.pop_front();
                if (!relink()) return 1;
                send_batch();
            } else {
                signed_sessions.insert(m->at("session_id").get<std::string>());
            }
        } else if (type == "ice") {
            say({{"event", "ice"}, {"session_id", m->at("session_id")},
                 {"candidate", m->at("candidate").value("candidate", "")}});
            if (signed_sessions.erase(m->at("session_id").get<std::string>()) > 0) {
                link->send({{"type", "session_end"}, {"session_id", m->at("session_id")}, {"reason", "agent_ended"}});
            }
        } else if (type == "session_end") {
            say({{"event", "session_end"}, {"session_id", m->at("session_id")}, {"reason", m->value("reason", "")}});
        }
    }
    return 0;
}
