// The proof checks next to the bare library calls they wrap: a viewer's
// P-256 signature (r then s, turned into DER) against one EVP_DigestVerify
// over the same message, a key card (key check, message, signature) against
// one bare verify, and Telegram's init data of 4 KB against one bare Ed25519
// verify of its check text. The store's lookups, an add's vetting and the
// trusted devices' view built whole on a full list are reported beside them,
// in the same unit as the bare verify.
#include <benchmark/benchmark.h>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "core/admission/trusted/view.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/proof/offer_proof.hpp"
#include "core/admission/viewer_keys/store/store.hpp"
#include "core/admission/viewer_keys/store/vetting.hpp"
#include "core/admission/viewer_keys/telegram/attestation.hpp"
#include "core/admission/viewer_keys/tests/p256_key.hpp"

namespace {

namespace vk = halvern::core::viewer_keys;

using P256 = vk::testing::P256Key;

const P256& signer() {
    static const P256 s;
    return s;
}

const vk::Bytes& offer_message() {
    static const vk::Bytes m = [] {
        std::array<std::uint8_t, 16> nonce{};
        std::array<std::uint8_t, 32> fp{};
        return vk::signed_message({vk::kOfferTag, "session-123456", "pc-device", signer().key.key_id.bytes, nonce, fp});
    }();
    return m;
}

bool bare_verify(EVP_PKEY* key, const std::vector<std::uint8_t>& der, vk::ByteView m) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, der.data(), der.size(), m.data(), m.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void BM_BareDigestVerify(benchmark::State& state) {
    auto der = signer().sign_der(offer_message());
    for (auto _ : state) benchmark::DoNotOptimize(bare_verify(signer().pkey, der, offer_message()));
}
BENCHMARK(BM_BareDigestVerify);

void BM_VerifySignature(benchmark::State& state) {
    auto sig = signer().sign_raw(offer_message());
    for (auto _ : state) benchmark::DoNotOptimize(vk::verify_signature(signer().key, offer_message(), sig));
}
BENCHMARK(BM_VerifySignature);

void BM_VerifyKeyCard(benchmark::State& state) {
    const P256& s = signer();
    auto message = vk::key_reg_message(s.key, "browser", "linux", std::nullopt);
    std::string text = fmt::format(R"({{"kind":"browser","platform":"linux","sig":"{}","spki":"{}"}})",
                                   halvern::base::base64url_encode(s.sign_raw(message)),
                                   halvern::base::base64url_encode(s.spki));
    auto card = *halvern::base::json::parse(text);
    if (!vk::verify_key_card(card)) state.SkipWithError("card refused");
    for (auto _ : state) benchmark::DoNotOptimize(vk::verify_key_card(card));
}
BENCHMARK(BM_VerifyKeyCard);

void BM_KeyIdOfSpki(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vk::key_id_of_spki(signer().spki));
}
BENCHMARK(BM_KeyIdOfSpki);

struct Telegram {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    halvern::platform::TelegramKeys keys;
    std::string init;
    std::string check;
    std::array<std::uint8_t, 64> sig{};
    std::string kid = std::string(43, 'A');
    Telegram() {
        std::size_t len = 32;
        EVP_PKEY_get_raw_public_key(pkey, keys.public_key.data(), &len);
        keys.bot_id = 7000000001;
        std::map<std::string, std::string> fields = {
            {"auth_date", "1700000000"},
            {"start_param", "k_" + kid},
            {"user", R"({"id":279058397,"first_name":"Vlad","username":"vdkfrost"})"},
        };
        for (int i = 0; fields.size() < 40; ++i) fields[fmt::format("f{:02}", i)] = std::string(90, 'v');
        check = fmt::format("{}:WebAppData", *keys.bot_id);
        for (const auto& [k, v] : fields) check += "\n" + k + "=" + v;
        std::size_t sig_len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
        EVP_DigestSign(ctx, sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(check.data()), check.size());
        EVP_MD_CTX_free(ctx);
        for (const auto& [k, v] : fields) {
            std::string enc;
            for (char c : v) enc += (c == '{' || c == '}' || c == '"' || c == ':' || c == ',') ? fmt::format("%{:02X}", c) : std::string(1, c);
            init += k + "=" + enc + "&";
        }
        init += "signature=" + halvern::base::base64url_encode(sig);
    }
};

const Telegram& telegram() {
    static const Telegram t;
    return t;
}

void BM_BareEd25519(benchmark::State& state) {
    const Telegram& t = telegram();
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, t.keys.public_key.data(), 32);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pub) == 1 &&
                  EVP_DigestVerify(ctx, t.sig.data(), t.sig.size(),
                                   reinterpret_cast<const unsigned char*>(t.check.data()), t.check.size()) == 1;
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(ok);
    }
    EVP_PKEY_free(pub);
}
BENCHMARK(BM_BareEd25519);

void BM_CheckTelegramAttestation(benchmark::State& state) {
    const Telegram& t = telegram();
    state.SetLabel(fmt::format("{} bytes", t.init.size()));
    if (!vk::check_telegram_attestation(t.init, t.kid, t.keys)) state.SkipWithError("refused");
    for (auto _ : state) benchmark::DoNotOptimize(vk::check_telegram_attestation(t.init, t.kid, t.keys));
}
BENCHMARK(BM_CheckTelegramAttestation);

void BM_LookupKeyFullList(benchmark::State& state) {
    vk::ViewerKeyStore store = vk::build_store("a", "b");
    vk::KeyList list;
    for (int i = 0; i < 256; ++i) {
        vk::ListedKey k;
        k.key = P256().key;
        k.person = vk::Person{1 + i / 16, {}, {}};
        k.source = vk::source::Pair{};
        list.keys.push_back(std::move(k));
    }
    vk::ViewerKey last = list.keys.back().key;
    vk::ListProbe probe;
    probe.outcome = vk::ListProbe::Healthy{std::move(list)};
    vk::open_store(store, std::move(probe));
    for (auto _ : state) benchmark::DoNotOptimize(vk::lookup_key(store, last).answer.index());
}
BENCHMARK(BM_LookupKeyFullList);

void BM_CheckAddFullList(benchmark::State& state) {
    // 255 keys listed: the add of a 256th by pairing, the whole new list copied.
    vk::ViewerKeyStore store = vk::build_store("a", "b");
    vk::KeyList list;
    for (int i = 0; i < 255; ++i) {
        vk::ListedKey k;
        k.key = P256().key;
        k.person = vk::Person{1 + i / 16, {}, {}};
        k.source = vk::source::Pair{};
        list.keys.push_back(std::move(k));
    }
    vk::ListProbe probe;
    probe.outcome = vk::ListProbe::Healthy{std::move(list)};
    vk::open_store(store, std::move(probe));
    vk::NewKey key{P256().key, "browser", "linux", std::nullopt};
    vk::AddGround ground = vk::add_ground::Pair{vk::Person{99, {}, {}}, vk::Role::Guest, false};
    if (!vk::check_add(store, key, ground, 0)) state.SkipWithError("refused");
    for (auto _ : state) benchmark::DoNotOptimize(vk::check_add(store, key, ground, 0));
}
BENCHMARK(BM_CheckAddFullList);

void BM_PublishViewFullList(benchmark::State& state) {
    // 256 keys of 16 people, each person's first key paired and the others
    // endorsed by it, with an attempt each: the view the window reads,
    // walked and published whole.
    constexpr std::int64_t kNow = 10'000'000'000;
    vk::ViewerKeyStore store = vk::build_store("a", "b");
    vk::KeyList list;
    list.trusted_devices_mode = true;
    for (int i = 0; i < 256; ++i) {
        vk::ListedKey k;
        k.key = P256().key;
        k.person = vk::Person{1 + i / 16, "Ann", "ann"};
        k.role = i < 16 ? vk::Role::Owner : vk::Role::Guest;
        k.kind = "browser";
        k.platform = "linux";
        k.added_at = 1000 + i;
        if (i % 16 == 0) {
            k.source = vk::source::Pair{};
        } else {
            vk::GroundId id{halvern::base::base64url_encode(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(i)))};
            k.source = vk::source::Endorse{list.keys[static_cast<std::size_t>(i - i % 16)].key.key_id, id};
        }
        list.keys.push_back(std::move(k));
    }
    for (int p = 1; p <= 16; ++p) {
        vk::Attempt a;
        a.telegram_user_id = p;
        a.key = P256().key;
        a.kind = "browser";
        a.platform = "linux";
        a.first_at = a.last_at = kNow - 1000;
        list.notes.attempts.push_back(std::move(a));
    }
    vk::ListProbe probe;
    probe.outcome = vk::ListProbe::Healthy{std::move(list)};
    vk::open_store(store, std::move(probe));
    halvern::core::trusted::TrustedState trusted;
    trusted.store = &store;
    trusted.bound_owners = {1};
    halvern::core::trusted::ViewPublisher publisher;
    halvern::core::trusted::publish_view_now(trusted, publisher, "bench", kNow);
    const auto first = publisher.slot.get();
    std::size_t keys = 0;
    for (const auto& person : first->people) keys += person.devices.size();
    if (keys != 256) state.SkipWithError("the view does not hold every key");
    for (auto _ : state) {
        halvern::core::trusted::publish_view_now(trusted, publisher, "bench", kNow);
        benchmark::DoNotOptimize(publisher.slot.get());
    }
}
BENCHMARK(BM_PublishViewFullList);

}  // namespace

int main(int argc, char** argv) {
    halvern::log::set_filter(halvern::log::Filter(halvern::log::Level::Off));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
