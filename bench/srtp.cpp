// SRTP protect and unprotect of 1200-byte RTP packets for each profile: ours,
// libsrtp2, and the bare OpenSSL primitives the profile is made of (AES-CTR
// with HMAC-SHA1, AES-GCM) keyed once with only the IV reset per packet.
//
// Every variant runs the same batch loop: copy a packet into a work buffer
// and transform it in place; unprotect batches are protected beforehand with
// the timer paused. Items per second are packets per second.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstring>
#include <vector>

#include "media/srtp/context.hpp"
#include "media/srtp/tests/libsrtp_peer.hpp"

namespace {

using namespace pelago::srtp;

// Times SRTP packet transforms in matching protect and unprotect functions, which all start from
// plain_packet and get their profile as the benchmark's integer argument. Keys, contexts and
// buffers are set up before the timed loop. Inside it a packet is first copied to the work buffer,
// since the in-place transform overwrites its input. set_label runs after the loop, when the
// iteration count is final, and the bare variants then put their own label over the one it set.
// The functions share only constants, so one run leaves no packet index or key state here for the
// next.
constexpr std::size_t kPacket = 1200;
constexpr std::size_t kHeader = 12;
// Packets per pass of the state loop. Totals must be multiplied by it, because state.iterations()
// counts batches, not packets.
constexpr std::size_t kBatch = 256;

// The two zeros at offsets 2 and 3 are replaced by the sequence number, high byte first: seq 258
// gives 1 and 2. The 1188 bytes after the header are filler.
std::vector<std::uint8_t> plain_packet(std::uint16_t seq) {
    std::vector<std::uint8_t> p(kPacket, 0xA5);
    const std::uint8_t header[kHeader] = {0x80, 0x60, 0, 0, 0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x44};
    std::memcpy(p.data(), header, kHeader);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    return p;
}

SrtpProfile profile_of(const benchmark::State& state) { return static_cast<SrtpProfile>(state.range(0)); }

// Call it after the loop. One iteration counts as 256 packets and 256 * 1200 = 307200 bytes; the
// tag is left out of the bytes, so variants with different tag lengths stay comparable.
void set_label(benchmark::State& state) {
    state.SetLabel(std::string(srtp_profile_name(profile_of(state))));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPacket));
}

// --- ours ---------------------------------------------------------------

void BM_Ours_Protect(benchmark::State& state) {
    const auto p = profile_of(state);
    std::vector<std::uint8_t> material(srtp_keying_material_len(p), 7);
    SrtpContext tx = new_srtp_context(p, material, KeyingHalf::Client);
    const auto plain = plain_packet(1);
    // The spare room at the end takes what protection adds, since the packet grows inside this
    // buffer.
    std::vector<std::uint8_t> work(kPacket + kMaxSrtpRtpOverhead);
    pelago::SeqNo index = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            std::memcpy(work.data(), plain.data(), kPacket);
            // The index is passed apart from the header, whose sequence number stays 1 here.
            // Counting up before the call makes the first index 1 and keeps an index from coming
            // twice to the same context.
            benchmark::DoNotOptimize(tx.protect_rtp_in_place(work, kPacket, kHeader, ++index));
        }
    }
    set_label(state);
}

void BM_Ours_Unprotect(benchmark::State& state) {
    const auto p = profile_of(state);
    std::vector<std::uint8_t> material(srtp_keying_material_len(p), 7);
    SrtpContext tx = new_srtp_context(p, material, KeyingHalf::Client);
    // Takes the same half as tx, not the opposite one, so that the receiver holds the keys the
    // sender protected with.
    SrtpContext rx = new_srtp_context(p, material, KeyingHalf::Client);
    std::vector<std::vector<std::uint8_t>> batch(kBatch);
    // Sequence number and index are both i, from 0 to 255. The protected packets are longer than
    // kPacket, so the loop below goes by their own size.
    for (std::size_t i = 0; i < kBatch; ++i) batch[i] = protect_rtp(tx, plain_packet(static_cast<std::uint16_t>(i)), kHeader, i);
    std::vector<std::uint8_t> work(kPacket + kMaxSrtpRtpOverhead);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            std::memcpy(work.data(), batch[i].data(), batch[i].size());
            // The same 256 indexes come round again in every iteration, so this loop depends on
            // the call accepting an index it has already seen; a refusal would show up as the
            // error below.
            auto n = rx.unprotect_rtp_in_place(pelago::Instant{}, std::span(work).first(batch[i].size()), kHeader, i);
            if (!n) state.SkipWithError("unprotect failed");
            benchmark::DoNotOptimize(n);
        }
    }
    set_label(state);
}

// --- libsrtp2 -----------------------------------------------------------

using pelago::srtp::testing::Direction;
using pelago::srtp::testing::LibSrtpPeer;

// Key and salt use the same fill byte as the keying material of our own contexts, with lengths
// taken from the profile.
LibSrtpPeer libsrtp_peer(SrtpProfile p, Direction dir) {
    const std::vector<std::uint8_t> key(srtp_key_len(p), 7);
    const std::vector<std::uint8_t> salt(srtp_salt_len(p), 7);
    return LibSrtpPeer(p, key, salt, dir);
}

void BM_Libsrtp_Protect(benchmark::State& state) {
    LibSrtpPeer peer = libsrtp_peer(profile_of(state), Direction::Outbound);
    srtp_t tx = peer.raw();
    const auto plain = plain_packet(1);
    std::vector<std::uint8_t> work(kPacket + SRTP_MAX_TRAILER_LEN);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            std::memcpy(work.data(), plain.data(), kPacket);
            // libsrtp2 reads the index from the header, so the number must change per packet and
            // be written after the copy, which puts back 1. The 16-bit counter wraps to 0 after
            // 65535, about every 256 batches, and libsrtp2 takes that as the next rollover.
            ++seq;
            work[2] = static_cast<std::uint8_t>(seq >> 8);
            work[3] = static_cast<std::uint8_t>(seq);
            // In and out: srtp_protect adds the trailer's length to it, so it is set afresh for
            // each packet.
            int len = kPacket;
            if (srtp_protect(tx, work.data(), &len) != srtp_err_status_ok) state.SkipWithError("srtp_protect failed");
        }
    }
    set_label(state);
}

void BM_Libsrtp_Unprotect(benchmark::State& state) {
    LibSrtpPeer tx_peer = libsrtp_peer(profile_of(state), Direction::Outbound);
    LibSrtpPeer rx_peer = libsrtp_peer(profile_of(state), Direction::Inbound);
    srtp_t tx = tx_peer.raw();
    srtp_t rx = rx_peer.raw();
    std::vector<std::vector<std::uint8_t>> batch(kBatch, std::vector<std::uint8_t>(kPacket + SRTP_MAX_TRAILER_LEN));
    std::vector<int> lens(kBatch);
    std::vector<std::uint8_t> work(kPacket + SRTP_MAX_TRAILER_LEN);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        // libsrtp2 refuses a replayed index, so every batch is new.
        state.PauseTiming();
        for (std::size_t i = 0; i < kBatch; ++i) {
            // seq runs on across batches and is never reset, so the receiver sees one rising
            // stream, starting at 1.
            const auto plain = plain_packet(++seq);
            std::memcpy(batch[i].data(), plain.data(), kPacket);
            lens[i] = kPacket;
            srtp_protect(tx, batch[i].data(), &lens[i]);
        }
        state.ResumeTiming();
        for (std::size_t i = 0; i < kBatch; ++i) {
            std::memcpy(work.data(), batch[i].data(), static_cast<std::size_t>(lens[i]));
            // srtp_unprotect takes the protected length here and writes the shorter plain length
            // back.
            int len = lens[i];
            if (srtp_unprotect(rx, work.data(), &len) != srtp_err_status_ok) state.SkipWithError("srtp_unprotect failed");
        }
    }
    set_label(state);
}

// --- bare OpenSSL primitives ----------------------------------------------

struct Ctx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(c); }
};
struct Mac {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // Built from mac, so mac must stay declared above it: members are initialised in order of
    // declaration.
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    Mac() {
        std::array<std::uint8_t, 20> key{};
        char digest[] = "SHA1";
        // Length 0 makes OpenSSL measure the string itself. The digest is chosen once, here, and
        // kept by later inits.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(c, key.data(), key.size(), params);
    }
    ~Mac() {
        EVP_MAC_CTX_free(c);
        EVP_MAC_free(mac);
    }
    // Writes the whole 20-byte HMAC-SHA1 result, so out needs that much room even where only 10
    // bytes are used.
    void tag(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
        std::uint8_t roc[4] = {0, 0, 0, 0};
        std::size_t len = 0;
        // Without a key or parameters this only restarts the computation under the key set in the
        // constructor.
        EVP_MAC_init(c, nullptr, 0, nullptr);
        EVP_MAC_update(c, p, n);
        // SRTP authenticates the packet followed by its 4-byte rollover counter, so 1204 bytes are
        // hashed for a 1200-byte packet.
        EVP_MAC_update(c, roc, 4);
        EVP_MAC_final(c, out, &len, 20);
    }
};

// AES-128 reads the first 16 bytes, AES-256 all 32.
const std::array<std::uint8_t, 32> kKey{};
// CTR takes all 16 bytes; GCM, at its default IV length, reads the first 12.
const std::array<std::uint8_t, 16> kIv{};

void BM_Bare_AesCtrHmacSha1_Protect(benchmark::State& state) {
    Ctx ctr;
    EVP_EncryptInit_ex(ctr.c, EVP_aes_128_ctr(), nullptr, kKey.data(), nullptr);
    Mac mac;
    const auto plain = plain_packet(1);
    std::vector<std::uint8_t> work(kPacket + 20);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            std::memcpy(work.data(), plain.data(), kPacket);
            int out = 0;
            // Null cipher and key keep the expanded key, so the per-packet cost is the IV reset
            // alone.
            EVP_EncryptInit_ex(ctr.c, nullptr, nullptr, nullptr, kIv.data());
            EVP_EncryptUpdate(ctr.c, work.data() + kHeader, &out, work.data() + kHeader, kPacket - kHeader);
            // Must follow the encryption: the tag covers the clear header and the encrypted
            // payload.
            mac.tag(work.data(), kPacket, work.data() + kPacket);
        }
    }
    state.SetLabel("SRTP_AES128_CM_SHA1_80");
    set_label(state);
    state.SetLabel("AES-128-CTR + HMAC-SHA1");
}

void BM_Bare_AesCtrHmacSha1_Unprotect(benchmark::State& state) {
    Ctx ctr;
    EVP_EncryptInit_ex(ctr.c, EVP_aes_128_ctr(), nullptr, kKey.data(), nullptr);
    Mac mac;
    std::vector<std::uint8_t> wire = plain_packet(1);
    wire.resize(kPacket + 20);
    // The payload is tagged without being encrypted first. The tag covers whatever bytes are
    // there, and CTR does the same work on them either way.
    mac.tag(wire.data(), kPacket, wire.data() + kPacket);
    std::vector<std::uint8_t> work(kPacket + 20);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            // Only the first 10 of the 20 tag bytes travel with the packet, as in the 80-bit tag
            // of this profile: 1210 bytes in all.
            std::memcpy(work.data(), wire.data(), kPacket + 10);
            std::array<std::uint8_t, 20> tag{};
            mac.tag(work.data(), kPacket, tag.data());
            if (CRYPTO_memcmp(tag.data(), work.data() + kPacket, 10) != 0) state.SkipWithError("tag");
            int out = 0;
            EVP_EncryptInit_ex(ctr.c, nullptr, nullptr, nullptr, kIv.data());
            // An encrypt call serves for decryption too, since CTR XORs the same keystream both
            // ways.
            EVP_EncryptUpdate(ctr.c, work.data() + kHeader, &out, work.data() + kHeader, kPacket - kHeader);
        }
    }
    set_label(state);
    // Has to come after set_label, whose profile name it replaces.
    state.SetLabel("AES-128-CTR + HMAC-SHA1");
}

// Whatever is not the 256-bit profile gets AES-128, so register only GCM profiles for its callers.
const EVP_CIPHER* gcm_of(const benchmark::State& state) {
    return profile_of(state) == SrtpProfile::AeadAes256Gcm ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
}

void BM_Bare_AesGcm_Protect(benchmark::State& state) {
    Ctx gcm;
    EVP_EncryptInit_ex(gcm.c, gcm_of(state), nullptr, kKey.data(), nullptr);
    const auto plain = plain_packet(1);
    std::vector<std::uint8_t> work(kPacket + 16);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            std::memcpy(work.data(), plain.data(), kPacket);
            int out = 0;
            EVP_EncryptInit_ex(gcm.c, nullptr, nullptr, nullptr, kIv.data());
            // A null output marks the input as additional data: the header is authenticated but
            // stays readable.
            EVP_EncryptUpdate(gcm.c, nullptr, &out, work.data(), kHeader);
            EVP_EncryptUpdate(gcm.c, work.data() + kHeader, &out, work.data() + kHeader, kPacket - kHeader);
            // Writes no bytes in GCM, but the tag can be read only once it has run.
            EVP_EncryptFinal_ex(gcm.c, work.data() + kPacket, &out);
            EVP_CIPHER_CTX_ctrl(gcm.c, EVP_CTRL_GCM_GET_TAG, 16, work.data() + kPacket);
        }
    }
    set_label(state);
    state.SetLabel(profile_of(state) == SrtpProfile::AeadAes256Gcm ? "AES-256-GCM" : "AES-128-GCM");
}

void BM_Bare_AesGcm_Unprotect(benchmark::State& state) {
    Ctx enc;
    Ctx dec;
    EVP_EncryptInit_ex(enc.c, gcm_of(state), nullptr, kKey.data(), nullptr);
    EVP_DecryptInit_ex(dec.c, gcm_of(state), nullptr, kKey.data(), nullptr);
    std::vector<std::uint8_t> wire = plain_packet(1);
    wire.resize(kPacket + 16);
    int out = 0;
    EVP_EncryptInit_ex(enc.c, nullptr, nullptr, nullptr, kIv.data());
    EVP_EncryptUpdate(enc.c, nullptr, &out, wire.data(), kHeader);
    EVP_EncryptUpdate(enc.c, wire.data() + kHeader, &out, wire.data() + kHeader, kPacket - kHeader);
    EVP_EncryptFinal_ex(enc.c, wire.data() + kPacket, &out);
    EVP_CIPHER_CTX_ctrl(enc.c, EVP_CTRL_GCM_GET_TAG, 16, wire.data() + kPacket);
    std::vector<std::uint8_t> work(kPacket + 16);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            std::memcpy(work.data(), wire.data(), kPacket + 16);
            EVP_DecryptInit_ex(dec.c, nullptr, nullptr, nullptr, kIv.data());
            EVP_DecryptUpdate(dec.c, nullptr, &out, work.data(), kHeader);
            EVP_DecryptUpdate(dec.c, work.data() + kHeader, &out, work.data() + kHeader, kPacket - kHeader);
            // The expected tag must be set before the final call, which compares it and returns 1
            // only on a match.
            EVP_CIPHER_CTX_ctrl(dec.c, EVP_CTRL_GCM_SET_TAG, 16, work.data() + kPacket);
            if (EVP_DecryptFinal_ex(dec.c, work.data() + kPacket, &out) != 1) state.SkipWithError("tag");
        }
    }
    set_label(state);
    state.SetLabel(profile_of(state) == SrtpProfile::AeadAes256Gcm ? "AES-256-GCM" : "AES-128-GCM");
}

// Arg carries integers, so the profiles are cast here and turned back by profile_of.
constexpr int kCm = static_cast<int>(SrtpProfile::Aes128CmSha1_80);
constexpr int kGcm128 = static_cast<int>(SrtpProfile::AeadAes128Gcm);
constexpr int kGcm256 = static_cast<int>(SrtpProfile::AeadAes256Gcm);

BENCHMARK(BM_Ours_Protect)->Arg(kCm)->Arg(kGcm128)->Arg(kGcm256);
BENCHMARK(BM_Libsrtp_Protect)->Arg(kCm)->Arg(kGcm128)->Arg(kGcm256);
// The function has its cipher and digest built in, so only the matching profile is registered.
BENCHMARK(BM_Bare_AesCtrHmacSha1_Protect)->Arg(kCm);
BENCHMARK(BM_Bare_AesGcm_Protect)->Arg(kGcm128)->Arg(kGcm256);
BENCHMARK(BM_Ours_Unprotect)->Arg(kCm)->Arg(kGcm128)->Arg(kGcm256);
BENCHMARK(BM_Libsrtp_Unprotect)->Arg(kCm)->Arg(kGcm128)->Arg(kGcm256);
BENCHMARK(BM_Bare_AesCtrHmacSha1_Unprotect)->Arg(kCm);
BENCHMARK(BM_Bare_AesGcm_Unprotect)->Arg(kGcm128)->Arg(kGcm256);

}  // namespace

BENCHMARK_MAIN();
