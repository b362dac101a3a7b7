#include "core/admission/viewer_keys/viewer_key.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "core/admission/viewer_keys/key/verifier.hpp"
#include "core/state/text/sanitize.hpp"
#include "core/state/text/utf8.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::viewer_keys {

namespace {

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66 bytes) }
constexpr std::uint8_t kP256SpkiHeader[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                              0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

template <std::size_t N>
std::optional<std::vector<std::uint8_t>> canonical_bytes(std::string_view text, std::size_t chars) {
    if (text.size() != chars) return std::nullopt;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return std::nullopt;
    }
    auto bytes = base::base64url_decode(text);
    if (!bytes || bytes->size() != N || base::base64url_encode(*bytes) != text) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

static bool point_on_p256(std::span<const std::uint8_t> point) {
    struct GroupFree {
        void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
    };
    struct PointFree {
        void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    };
    // Made once: the group is only read after it is built.
    static const std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) return false;
    std::unique_ptr<EC_POINT, PointFree> p(EC_POINT_new(group.get()));
    if (!p) return false;
    // Decoding an uncompressed point refuses one that is not on the curve.
    return EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) == 1;
}

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Fetching the key manager is much of an import's cost: one context a
// thread, made once.
EVP_PKEY_CTX* ec_import_context() {
    thread_local std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    return ctx.get();
}

// A P-256 key with no point: building the curve's group from its name is the
// rest of an import's cost, so each new key copies the group of this one.
EVP_PKEY* p256_parameters() {
    thread_local std::unique_ptr<EVP_PKEY, PkeyFree> params([] {
        char group[] = "prime256v1";
        OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                          OSSL_PARAM_construct_end()};
        EVP_PKEY* made = nullptr;
        EVP_PKEY_CTX* ctx = ec_import_context();
        if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
            EVP_PKEY_fromdata(ctx, &made, EVP_PKEY_KEY_PARAMETERS, p) != 1) {
            return static_cast<EVP_PKEY*>(nullptr);
        }
        return made;
    }());
    return params.get();
}

EVP_PKEY* import_point(std::span<const std::uint8_t> point) {
    if (EVP_PKEY* params = p256_parameters()) {
        std::unique_ptr<EVP_PKEY, PkeyFree> made(EVP_PKEY_new());
        if (made && EVP_PKEY_copy_parameters(made.get(), params) == 1 &&
            EVP_PKEY_set1_encoded_public_key(made.get(), point.data(), point.size()) == 1) {
            return made.release();
        }
    }
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* made = nullptr;
    EVP_PKEY_CTX* ctx = ec_import_context();
    if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &made, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        return made;
    }
    return nullptr;
}

}  // namespace

EVP_PKEY* KeyVerifier::get() const {
    std::call_once(made, [this] { key.reset(import_point(point)); });
    return key.get();
}

std::shared_ptr<const KeyVerifier> make_p256_verifier(std::span<const std::uint8_t> point) {
    if (point.size() != 65 || !point_on_p256(point)) return nullptr;
    auto verifier = std::make_shared<KeyVerifier>();
    std::copy(point.begin(), point.end(), verifier->point.begin());
    return verifier;
}

// OpenSSL 3 marks its SHA-256 block interface deprecated; it stays the one
// way to start a hash from a copied state without fetching the digest and
// allocating a context per key, which was most of a key's cost when a list
// file of thousands of keys is read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The hash state after the key-id tag and its zero separator, made once.
SHA256_CTX tagged_sha256() {
    static const SHA256_CTX tagged = [] {
        SHA256_CTX ctx;
        const std::uint8_t zero = 0;
        if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, kKeyIdTag.data(), kKeyIdTag.size()) != 1 ||
            SHA256_Update(&ctx, &zero, 1) != 1) {
            std::abort();
        }
        return ctx;
    }();
    return tagged;
}

}  // namespace

std::expected<ViewerKey, SpkiRefusal> key_id_of_spki(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kSpkiLength) {
        return std::unexpected(SpkiRefusal{fmt::format("an SPKI of {} bytes, not {}", bytes.size(), kSpkiLength)});
    }
    if (!std::equal(std::begin(kP256SpkiHeader), std::end(kP256SpkiHeader), bytes.begin())) {
        return std::unexpected(
            SpkiRefusal{"not the canonical SPKI of a P-256 public key (another algorithm, curve or encoding)"});
    }
    if (bytes[26] != 0x04) return std::unexpected(SpkiRefusal{"the point is not in the uncompressed form"});
    auto verifier = make_p256_verifier(bytes.subspan(26));
    if (!verifier) return std::unexpected(SpkiRefusal{"the point is not on the P-256 curve"});

    ViewerKey key;
    key.verifier = std::move(verifier);
    std::copy(bytes.begin(), bytes.end(), key.spki.begin());
    SHA256_CTX ctx = tagged_sha256();
    bool ok = SHA256_Update(&ctx, bytes.data(), bytes.size()) == 1 && SHA256_Final(key.key_id.bytes.data(), &ctx) == 1;
    if (!ok) std::abort();  // SHA-256 itself failing leaves nothing sound to do
    key.key_id.text = base::base64url_encode(key.key_id.bytes);
    return key;
}

#pragma GCC diagnostic pop

std::optional<KeyId> parse_key_b64(std::string_view text) {
    auto bytes = canonical_bytes<32>(text, 43);
    if (!bytes) return std::nullopt;
    KeyId id;
    id.text = std::string(text);
    std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
    return id;
}

std::optional<std::string> is_canonical_id(std::string_view text) {
    if (!canonical_bytes<16>(text, 22)) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> name_text(std::string_view text) {
    std::string clean = text::sanitize_text(text);
    std::string cut = text::cut_chars(i18n::trim_unicode(clean), 64);
    std::string_view end = i18n::trim_unicode_end(cut);
    if (end.empty()) return std::nullopt;
    return std::string(end);
}

}  // namespace halvern::core::viewer_keys
