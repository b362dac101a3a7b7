/*
 * Builds signed init data as a form-encoded string from an Ed25519 key made of a 32-byte seed. The
 * constructor turns the seed into an OpenSSL key, which init_data signs with and public_key_hex
 * exports for the checking side. The same field values are used twice: raw in the signed text, and
 * encoded in the string sent.
 */
#include "tools/devbackend/telegram_signer.hpp"

#include <openssl/evp.h>

#include <map>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"

namespace halvern::devbackend {

struct TelegramSigner::Key {
    EVP_PKEY* pkey = nullptr;
    // EVP_PKEY_free accepts null, so this also holds when the constructor throws because no key
    // came out of the seed.
    ~Key() { EVP_PKEY_free(pkey); }
};

TelegramSigner::TelegramSigner(std::uint64_t bot_id, const std::array<std::uint8_t, 32>& seed)
    : bot_id_(bot_id), key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (key_->pkey == nullptr) throw std::runtime_error("no Ed25519 key from the seed");
}

// Defined here because unique_ptr needs the complete Key type to delete it, and the header only
// declares that type.
TelegramSigner::~TelegramSigner() = default;

std::string TelegramSigner::public_key_hex() const {
    std::array<std::uint8_t, 32> pub{};
    std::size_t n = pub.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey, pub.data(), &n) != 1 || n != pub.size())
        throw std::runtime_error("no Ed25519 public key");
    std::string out;
    for (auto b : pub) out += fmt::format("{:02x}", b);
    return out;
}

std::string TelegramSigner::init_data(const TelegramPerson& person, std::string_view key_id,
                                      std::int64_t auth_date) const {
    // dump throws if a name isn't valid UTF-8. The text is made once, so the signed JSON and the
    // sent JSON are the same bytes.
    nlohmann::json user{{"id", person.id}, {"first_name", person.first_name}, {"username", person.username}};
    // The map keeps the fields sorted by name, as the signed text requires. A plain list would
    // need sorting whenever a field is added.
    std::map<std::string, std::string> fields{{"auth_date", std::to_string(auth_date)},
                                              {"start_param", fmt::format("k_{}", key_id)},
                                              {"user", user.dump()}};
    // For bot 42, key id "abc" and date 1700000000 the text is "42:WebAppData",
    // "auth_date=1700000000", "start_param=k_abc" and the "user=" line, joined by newlines with
    // none at the end.
    std::string check = fmt::format("{}:WebAppData", bot_id_);
    for (const auto& [name, value] : fields) check += fmt::format("\n{}={}", name, value);
    std::array<std::uint8_t, 64> sig{};
    std::size_t sig_len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                    EVP_DigestSign(ctx, sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(check.data()),
                                   check.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || sig_len != sig.size()) throw std::runtime_error("Ed25519 signing failed");
    std::string out;
    // Encoding happens only here. The checker has to decode the values before it rebuilds the
    // signed text.
    for (const auto& [name, value] : fields) out += fmt::format("{}={}&", name, form_encode(value));
    return out + "signature=" + base::base64url_encode(sig);
}

std::optional<std::array<std::uint8_t, 32>> seed_from_hex(std::string_view hex) {
    // With the length fixed at 64, every two-digit slice below lies inside the input.
    if (hex.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned v = 0;
        for (char c : hex.substr(i * 2, 2)) {
            // Each digit pushes the one before it up four bits: "a7" goes 0, 10, then 160 + 7 =
            // 167.
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(v);
    }
    return out;
}

std::string form_encode(std::string_view value) {
    std::string out;
    // unsigned char matters: as a signed char, a byte above 0x7f would be negative and not format
    // as two hex digits. The UTF-8 bytes C3 A9 become "%C3%A9", and a space becomes "%20", not
    // "+".
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace halvern::devbackend
