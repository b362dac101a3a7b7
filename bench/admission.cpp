// A first offer's decision against the bare signature checks it cannot do
// without: a listed key's offer against one P-256 verify of the same
// message; an unknown key with its card and an endorsement on a full list
// against three verifies.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "base/json/value.hpp"
#include "base/log/log.hpp"
#include "core/admission/admission/admission.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/sdp/sdp_fingerprint.hpp"
#include "core/admission/viewer_keys/tests/p256_key.hpp"

namespace {

namespace adm = halvern::core::admission;
namespace vk = halvern::core::viewer_keys;
using halvern::base::json::Object;
using halvern::base::json::Value;
using Key = vk::testing::P256Key;

const std::string kSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:sha-256 "
    "7E:8A:C3:9F:3D:E5:2A:53:DF:B6:24:82:00:1A:3D:1F:30:01:C4:B8:E6:70:F2:2B:3F:68:88:FF:9D:F8:EB:3F\r\n";

const Key& owner() {
    static const Key k;
    return k;
}
const Key& device() {
    static const Key k;
    return k;
}

vk::ListedKey listed(const vk::ViewerKey& key, std::int64_t user) {
    vk::ListedKey k;
    k.key = key;
    k.person = vk::Person{user, "Ann", std::nullopt};
    k.role = vk::Role::Owner;
    k.kind = "browser";
    k.platform = "linux";
    return k;
}

vk::ViewerKeyStore store_with(std::size_t extra_keys) {
    vk::ViewerKeyStore store = vk::build_store("x", "y");
    vk::KeyList list;
    list.trusted_devices_mode = true;
    list.keys.push_back(listed(owner().key, 7));
    for (std::size_t i = 0; i < extra_keys; ++i) {
        static std::vector<std::unique_ptr<Key>> keys;
        if (keys.size() <= i) keys.push_back(std::make_unique<Key>());
        list.keys.push_back(listed(keys[i]->key, 100 + static_cast<std::int64_t>(i)));
    }
    vk::ListProbe p;
    p.outcome = vk::ListProbe::Healthy{std::move(list)};
    vk::open_store(store, std::move(p));
    store.written_notes = store.loaded()->notes;
    return store;
}

// A requested session and its signed offer, fresh for each decision.
struct Offer {
    adm::Admission a;
    adm::FirstOffer offer;
    Offer(const Key& key, bool card_and_endorse) {
        a.device_id = "pc-device-1";
        a.unix_offset_ms = 1'700'000'000'000;
        auto batch = a.issue_batch(0);
        adm::SessionRequest r;
        r.session = "s1";
        r.telegram_user_id = 7;
        r.nonce_pc = batch->nonces[0];
        (void)adm::session_requested(a, r, 0);
        const auto nonce = *halvern::base::base64url_decode(batch->nonces[0]);
        const auto fp = *vk::sdp_fingerprint(kSdp);
        Object proof;
        proof.emplace_back("v", Value(1));
        proof.emplace_back("key_id", Value(key.key.key_id.text));
        proof.emplace_back("nonce_pc", Value(batch->nonces[0]));
        proof.emplace_back("sig", Value(key.sign_b64(vk::signed_message(
                                      {vk::kOfferTag, "s1", a.device_id, key.key.key_id.bytes, nonce, fp}))));
        if (card_and_endorse) {
            Object card;
            card.emplace_back("kind", Value("browser"));
            card.emplace_back("platform", Value("linux"));
            card.emplace_back("sig", Value(key.sign_b64(vk::key_reg_message(key.key, "browser", "linux", std::nullopt))));
            card.emplace_back("spki", Value(halvern::base::base64url_encode(key.spki)));
            proof.emplace_back("key_reg", Value(std::move(card)));
            std::array<std::uint8_t, 16> eid{};
            eid.fill(3);
            Object endorse;
            endorse.emplace_back("v", Value(1));
            endorse.emplace_back("key_id", Value(key.key.key_id.text));
            endorse.emplace_back("by", Value(owner().key.key_id.text));
            endorse.emplace_back("endorse_id", Value(halvern::base::base64url_encode(eid)));
            endorse.emplace_back("issued_at", Value(std::uint64_t{1}));
            endorse.emplace_back("sig", Value(owner().sign_b64(vk::signed_message(
                                            {vk::kEndorseTag, key.key.key_id.bytes, owner().key.key_id.bytes, eid,
                                             vk::be64(1)}))));
            Object ground;
            ground.emplace_back("kind", Value("endorse"));
            ground.emplace_back("endorse", Value(std::move(endorse)));
            halvern::base::json::Array admit;
            admit.emplace_back(std::move(ground));
            proof.emplace_back("admit", Value(std::move(admit)));
        }
        offer = adm::FirstOffer{"s1", kSdp, Value(std::move(proof)), true};
    }
};

bool bare_verify(EVP_PKEY* pkey, const std::vector<std::uint8_t>& der, const vk::Bytes& m) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    const bool ok = EVP_DigestVerify(ctx, der.data(), der.size(), m.data(), m.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void BM_FirstOfferListedKey(benchmark::State& state) {
    vk::ViewerKeyStore store = store_with(0);
    for (auto _ : state) {
        state.PauseTiming();
        Offer o(owner(), false);
        state.ResumeTiming();
        auto d = adm::decide_first_offer(o.a, store, o.offer, 10);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_FirstOfferListedKey);

void BM_BareVerify(benchmark::State& state) {
    const vk::Bytes m = vk::signed_message({vk::kOfferTag, "s1", "pc-device-1", owner().key.key_id.bytes});
    const auto der = owner().sign_der(m);
    for (auto _ : state) benchmark::DoNotOptimize(bare_verify(owner().pkey, der, m));
}
BENCHMARK(BM_BareVerify);

void BM_FirstOfferUnknownKeyEndorsedOnAFullList(benchmark::State& state) {
    vk::ViewerKeyStore store = store_with(255);
    for (auto _ : state) {
        state.PauseTiming();
        Offer o(device(), true);
        state.ResumeTiming();
        auto d = adm::decide_first_offer(o.a, store, o.offer, 10);
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_FirstOfferUnknownKeyEndorsedOnAFullList);

}  // namespace

// The log filtered off, as the key benchmarks run: lines are not what is
// measured.
int main(int argc, char** argv) {
    halvern::log::set_filter(halvern::log::Filter(halvern::log::Level::Off));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
