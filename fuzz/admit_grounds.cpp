// Random admit grounds and SDP through a first offer's decision. The input
// is a JSON object {"sdp": text, "admit": grounds, "card": bool}: the
// harness signs the offer with a key of its own (so the grounds are
// reached), over whatever fingerprint the SDP gives, and each ground is also
// checked on its own without the card, where none may admit. A decision is
// one of its three outcomes with its parts, nothing is staged without an
// outcome that waits for it, and a refusal never keeps the session.
//
// The admission with its batch and request, the store and the key card are
// made once and copied for each input; an offer's signature is made once per
// signed message. So a run costs the decision on its input, not the set-up
// (a store opening and three signatures cost far more than a decision).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "core/admission/admission/grounds.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/sdp/sdp_fingerprint.hpp"
#include "core/admission/viewer_keys/tests/p256_key.hpp"
#include "fuzz/quiet_log.hpp"
#include "transport/signaling/messages/json_support.hpp"

namespace {

namespace adm = halvern::core::admission;
namespace vk = halvern::core::viewer_keys;
using halvern::base::json::Object;
using halvern::base::json::Value;

using Key = vk::testing::P256Key;

const Key& device() {
    static const Key k;
    return k;
}
const Key& owner() {
    static const Key k;
    return k;
}

vk::ViewerKeyStore make_store() {
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    vk::KeyList list;
    vk::ListedKey o;
    o.key = owner().key;
    o.person = vk::Person{7, "Ann", std::nullopt};
    o.role = vk::Role::Owner;
    o.kind = "browser";
    o.platform = "linux";
    list.keys.push_back(o);
    list.first_use_snapshot = vk::FirstUseSnapshot{1, {vk::SnapshotPerson{vk::Person{4242, {}, {}}, vk::Role::Guest}}};
    list.notes.parties.push_back(vk::Delegation{vk::GroundId{std::string(22, 'A')}, "p",
                                                vk::Leader{vk::Person{99, {}, {}}, owner().key}, owner().key.key_id, 1});
    vk::ListProbe p;
    p.outcome = vk::ListProbe::Healthy{std::move(list)};
    vk::open_store(store, std::move(p));
    return store;
}

Value card() {
    const Key& d = device();
    Object o;
    o.emplace_back("kind", Value("browser"));
    o.emplace_back("platform", Value("linux"));
    o.emplace_back("sig", Value(d.sign_b64(vk::key_reg_message(d.key, "browser", "linux", std::nullopt))));
    o.emplace_back("spki", Value(halvern::base::base64url_encode(d.spki)));
    return Value(std::move(o));
}

// What every input starts from: s1 requested by person 4242 on the
// batch's first nonce.
struct Start {
    adm::Admission admission;
    vk::ViewerKeyStore store;
    std::string nonce_text;
    std::vector<std::uint8_t> nonce;
    Value card;
};

const Start* make_start() {
    auto* s = new Start;
    s->store = make_store();
    s->card = card();
    adm::Admission& a = s->admission;
    a.device_id = "pc-device-1";
    a.unix_offset_ms = 1'700'000'000'000;
    a.telegram = halvern::platform::TelegramKeys{7'000'000'001, {}};
    auto batch = a.issue_batch(0);
    if (!batch) std::abort();
    s->nonce_text = batch->nonces[0];
    s->nonce = *halvern::base::base64url_decode(s->nonce_text);
    adm::SessionRequest request;
    request.session = "s1";
    request.telegram_user_id = 4242;
    request.nonce_pc = s->nonce_text;
    (void)adm::session_requested(a, request, 0);
    return s;
}

// The device's signature of an offer's message, kept per message.
const std::string& offer_signature(const std::vector<std::uint8_t>& message) {
    static std::map<std::vector<std::uint8_t>, std::string> made;
    if (made.size() >= 256) made.clear();
    auto it = made.find(message);
    if (it == made.end()) it = made.emplace(message, device().sign_b64(message)).first;
    return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    auto parsed = halvern::base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed || !parsed->is_object()) return 0;
    const Value input = halvern::transport::signaling::detail::canonical_json(*parsed);
    const Value* sdp_value = input.find("sdp");
    const std::string sdp = sdp_value != nullptr && sdp_value->is_string() ? sdp_value->as_string() : "";
    const Value* admit = input.find("admit");
    const Value* with_card = input.find("card");

    static const Start* const start = make_start();
    adm::Admission a = start->admission;
    vk::ViewerKeyStore store = start->store;

    const auto fp = vk::sdp_fingerprint(sdp);
    const adm::Fingerprint fingerprint = fp ? *fp : adm::Fingerprint{};
    Object proof;
    proof.emplace_back("v", Value(1));
    proof.emplace_back("key_id", Value(device().key.key_id.text));
    proof.emplace_back("nonce_pc", Value(start->nonce_text));
    proof.emplace_back("sig", Value(offer_signature(vk::signed_message(
                                  {vk::kOfferTag, "s1", a.device_id, device().key.key_id.bytes, start->nonce, fingerprint}))));
    if (with_card == nullptr || !with_card->is_bool() || with_card->as_bool()) proof.emplace_back("key_reg", start->card);
    if (admit != nullptr) proof.emplace_back("admit", *admit);

    const adm::FirstOffer offer{"s1", sdp, Value(std::move(proof)), true};
    const adm::OfferDecision d = adm::decide_first_offer(a, store, offer, 10);
    using Outcome = adm::OfferDecision::Outcome;
    if (d.outcome == Outcome::AfterWrite && (!d.staged || !d.ground || !a.waiting_writes.contains(d.staged->ticket))) {
        std::abort();
    }
    if (d.outcome == Outcome::Refuse && (a.requested.contains("s1") || d.person)) std::abort();
    if (d.outcome != Outcome::Refuse && !a.requested.contains("s1")) std::abort();
    if (!adm::is_refusal_code(d.verdict.code) && d.verdict.code != "signed" && d.verdict.code != "unsigned" &&
        d.verdict.code != "unbound" && d.verdict.code != "key_unconfirmed") {
        std::abort();
    }

    // Every ground on its own without a card: none may admit. (With the
    // card, the decision above has already checked each of them.)
    if (auto parsed_proof = vk::parse_offer_proof(*offer.proof)) {
        for (const vk::Ground& g : parsed_proof->admit) {
            std::vector<adm::AdmissionKeyEvent> events;
            adm::GroundContext ctx{a, store, *parsed_proof, nullptr, "s1", adm::AdmissionMode::Observe, 10, events};
            if (std::holds_alternative<adm::AdmitCandidate>(adm::check_admit_ground(g, ctx))) std::abort();
        }
    }
    return 0;
}
