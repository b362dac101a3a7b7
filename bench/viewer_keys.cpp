// The viewer-keys list file at its limits (256 keys, 8,448 keys and
// tombstones, 4,096 spent ids, 4,096 last bindings, 256 delegations, 64
// attempts): the strict read with every check, and one whole write; next to
// nlohmann's plain parse of the same text plus OpenSSL's decoding of every
// key's point.
#include <benchmark/benchmark.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/admission/viewer_keys/list_file.hpp"
#include "core/admission/viewer_keys/list_writes.hpp"

namespace {

namespace vk = halvern::core::viewer_keys;

vk::ViewerKey fresh_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    auto parsed = vk::key_id_of_spki(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    if (!parsed) std::abort();
    return *parsed;
}

vk::GroundId ground(int n) {
    std::vector<std::uint8_t> b(16, 0);
    b[0] = static_cast<std::uint8_t>(n);
    b[1] = static_cast<std::uint8_t>(n >> 8);
    b[2] = 0x5A;
    return vk::GroundId{halvern::base::base64url_encode(b)};
}

const vk::KeyList& limit_list() {
    static const vk::KeyList list = [] {
        vk::KeyList l;
        for (int i = 0; i < 4096; ++i) l.spent.grant_ids.insert(ground(i));
        auto leader = fresh_key();
        for (int i = 0; i < 256; ++i) {
            vk::ListedKey k;
            k.key = fresh_key();
            k.person = vk::Person{1 + i / 16, "Person", "person"};
            k.role = vk::Role::Guest;
            k.kind = "browser";
            k.platform = "windows";
            k.source = vk::source::Grant{leader.key_id, ground(i), std::nullopt, std::nullopt};
            k.added_at = 1'700'000'000'000;
            k.last_used_at = 1'700'000'100'000;
            l.keys.push_back(std::move(k));
        }
        for (int i = 0; i < 8448 - 256; ++i) {
            l.tombstones.push_back(vk::RemovedKey{fresh_key(), 1000 + i, vk::origin::Pc{}, 1'700'000'000'000,
                                                  vk::source::Pair{}});
        }
        for (int i = 0; i < 64; ++i) {
            l.notes.attempts.push_back(
                vk::Attempt{5000 + i, vk::Role::Guest, fresh_key(), "telegram", "android", std::nullopt, 1, 2, 3});
        }
        std::vector<vk::KnownBinding> bindings;
        for (int i = 0; i < 4096; ++i) bindings.push_back(vk::KnownBinding{1 + i, vk::Role::Owner});
        l.notes.last_bindings = std::move(bindings);
        for (int i = 0; i < 256; ++i) {
            l.notes.parties.push_back(vk::Delegation{ground(10000 + i), "A party", vk::Leader{vk::Person{9, "Lee", {}}, leader},
                                                     leader.key_id, 5});
        }
        l.notes.grant_token = std::array<std::uint8_t, 16>{};
        return l;
    }();
    return list;
}

const std::string& limit_bytes() {
    static const std::string bytes = vk::serialize_viewer_keys_file(limit_list()).value();
    return bytes;
}

void BM_ReadViewerKeysFile(benchmark::State& state) {
    const auto& bytes = limit_bytes();
    if (!vk::read_viewer_keys_file(bytes)) std::abort();
    for (auto _ : state) {
        auto list = vk::read_viewer_keys_file(bytes);
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadViewerKeysFile)->Unit(benchmark::kMillisecond);

// The peer: nlohmann's parse, then each SPKI text decoded and its point
// decoded by OpenSSL.
void BM_NlohmannParseAndPointDecoding(benchmark::State& state) {
    const auto& bytes = limit_bytes();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(bytes);
        std::size_t points = 0;
        auto decode = [&](const nlohmann::json& spki) {
            auto der = halvern::base::base64url_decode(spki.get_ref<const std::string&>());
            EC_POINT* p = EC_POINT_new(group);
            if (!der || der->size() != 91 || EC_POINT_oct2point(group, p, der->data() + 26, 65, nullptr) != 1) {
                std::abort();
            }
            EC_POINT_free(p);
            ++points;
        };
        for (const auto& k : doc["keys"]) decode(k["spki"]);
        for (const auto& t : doc["tombstones"]) decode(t["spki"]);
        for (const auto& a : doc["attempts"]) decode(a["spki"]);
        for (const auto& d : doc["parties"]) decode(d["leader"]["spki"]);
        benchmark::DoNotOptimize(points);
    }
    EC_GROUP_free(group);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_NlohmannParseAndPointDecoding)->Unit(benchmark::kMillisecond);

// Serialize, check, re-read under the lock, backup, list and mode file.
void BM_WriteList(benchmark::State& state) {
    halvern::log::set_filter(halvern::log::Filter(halvern::log::Level::Off));
    namespace fs = std::filesystem;
    const halvern::base::testing::TempDir scratch("halvern-bench-keys");
    const fs::path& dir = scratch.path();
    const auto& list = limit_list();
    std::optional<std::string> base;
    for (auto _ : state) {
        auto written = vk::write_list(dir / "viewer_keys.json", dir / "viewer_keys.json.bak", list, base, false, "bench",
                                      halvern::core::Disk::system());
        if (!written) std::abort();
        base = std::move(*written);
    }
}
BENCHMARK(BM_WriteList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
