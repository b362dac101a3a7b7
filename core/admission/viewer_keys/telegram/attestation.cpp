/*
 * Decides whether a string of Telegram init data vouches for one device key, and hands back the
 * Telegram user it names. The string is split and decoded into fields, which are sorted and
 * rebuilt into the text the signature covers; only after the Ed25519 check is the start parameter
 * compared with the key id and the user JSON parsed. The first failing step ends the check with
 * one reason, which the public wrapper logs. Two things outlive a call: the prepared verifying
 * key, guarded by a mutex, and the process's Telegram keys, read on first use.
 */
#include "core/admission/viewer_keys/telegram/attestation.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json/decode.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/admission/viewer_keys/key/key_readers.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/key/verifier.hpp"
#include "core/admission/viewer_keys/viewer_key.hpp"
#include "core/state/config/build_info.hpp"
#include "core/state/text/sanitize.hpp"
#include "core/state/text/utf8.hpp"

namespace halvern::core::viewer_keys {

namespace {

constexpr std::string_view kTelegramTarget = "halvern_core::viewer_keys::telegram";
constexpr std::string_view kEnvironment = "production";

using Reason = TelegramRefusal::Reason;

// For reasons that carry no detail. TooLong and Duplicate build their refusal themselves, because
// text() prints their length or field name.
std::unexpected<TelegramRefusal> refuse(Reason r) { return std::unexpected(TelegramRefusal{r, 0, {}}); }

struct RawUser {
    // Held as a plain JSON value so that an id of the wrong type, such as a string, still reaches
    // parse_telegram_user and is refused as BadUserId, not as a failed decode of the whole object.
    std::optional<base::json::Value> id;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> username;
};

const base::json::Fields<RawUser>& json_fields(const RawUser*) {
    // Built on the first call and never freed, so the returned reference stays valid until the
    // process ends, static destruction included.
    static const auto* fields = new base::json::Fields<RawUser>(
        "struct RawUser",
        {
            base::json::opt<&RawUser::id>("id"),
            base::json::opt<&RawUser::first_name>("first_name"),
            base::json::opt<&RawUser::last_name>("last_name"),
            base::json::opt<&RawUser::username>("username"),
        },
        false);
    return *fields;
}

// One pair after percent decoding. Duplicate detection, sorting and the signed text all work on
// these decoded forms, not on the encoded input.
struct Field {
    std::string key;
    std::string value;
};

std::optional<std::string> clean_name(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    return name_text(*raw);
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Telegram's key is fixed for the process: its curve check and its prepared
// key are made once and kept for the key last asked about.
std::shared_ptr<EVP_PKEY> telegram_verifier(const std::array<std::uint8_t, 32>& key) {
    static std::mutex mutex;
    static std::optional<std::array<std::uint8_t, 32>> cached_key;
    static std::shared_ptr<EVP_PKEY> cached;
    // Held through the curve check as well, so callers arriving together wait for one preparation.
    // The returned shared_ptr keeps its key alive after the lock is released, even if another call
    // replaces the cached one.
    std::lock_guard lock(mutex);
    if (cached_key != key) {
        cached.reset();
        // OpenSSL checks the length of a raw Ed25519 public key but not that it is a point on the
        // curve, so that is tested first.
        if (ed25519_point_decodes(key)) {
            cached.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), PkeyFree{});
        }
        // Stored after a failure too: the null result is remembered, and the same unusable key is
        // not examined again on the next call.
        cached_key = key;
    }
    return cached;
}

// Up to the signature step each refusal describes unverified input. A user is returned only once
// the signature and the start parameter have both matched.
std::expected<TelegramUser, TelegramRefusal> check(std::string_view init_data, std::string_view key_id,
                                                   const platform::TelegramKeys& keys) {
    if (init_data.size() > kMaxInitDataBytes) return std::unexpected(TelegramRefusal{Reason::TooLong, init_data.size(), {}});
    std::vector<Field> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t amp = init_data.find('&', start);
        std::string_view piece =
            init_data.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // Tested before the next piece is looked at, so 64 fields pass and a 65th piece is refused
        // whatever it holds.
        if (fields.size() == kMaxInitDataFields) return refuse(Reason::TooManyFields);
        // Catches an empty input and a leading, doubled or trailing `&`. After "a=1&" the loop
        // runs once more with start at the end of the input and finds an empty piece.
        if (piece.empty()) return refuse(Reason::EmptyPair);
        // Only the first `=` splits: "a=b=c" is the field a with the value "b=c".
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) return refuse(Reason::NoEquals);
        // Decoding follows splitting, so an escaped %26 or %3D is data and not a separator.
        auto key = percent_decode(piece.substr(0, eq));
        if (!key) return refuse(Reason::BadPercent);
        auto value = percent_decode(piece.substr(eq + 1));
        if (!value) return refuse(Reason::BadPercent);
        if (!base::is_valid_utf8(*key) || !base::is_valid_utf8(*value)) return refuse(Reason::NotUtf8);
        // The signed text gives each field a line of its own. A decoded line feed inside a value
        // could imitate the start of another field, and two different field lists would then share
        // one signed text.
        if (key->find('\n') != std::string::npos || value->find('\n') != std::string::npos) {
            return refuse(Reason::LineBreak);
        }
        if (key->find('\r') != std::string::npos || value->find('\r') != std::string::npos) {
            return refuse(Reason::CarriageReturn);
        }
        if (key->empty()) return refuse(Reason::EmptyKey);
        // The same ambiguity within a line: the name "a=b" with value "c" and the name "a" with
        // value "b=c" would both be written "a=b=c".
        if (key->find('=') != std::string::npos) return refuse(Reason::EqualsInKey);
        for (const Field& f : fields) {
            // Decoded names are compared, so `user` and `%75ser` count as the same field.
            if (f.key == *key) {
                // The name comes from unverified input and ends up in text() and the log, hence
                // the cleaning and the cut to 32 characters.
                return std::unexpected(
                    TelegramRefusal{Reason::Duplicate, 0, text::cut_chars(text::sanitize_text(*key), 32)});
            }
        }
        fields.push_back(Field{std::move(*key), std::move(*value)});
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    auto find = [&](std::string_view name) -> const std::string* {
        for (const Field& f : fields) {
            if (f.key == name) return &f.value;
        }
        return nullptr;
    };
    // With hash refused here, signature is the one field the signed text below has to leave out.
    if (find("hash") != nullptr) return refuse(Reason::HasHash);
    // The signed text lists the fields in byte order of their names. The sort has to come before
    // the lookups below, which keep pointers to strings inside the vector. Names are unique by
    // now, so no ties arise.
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
    if (find("auth_date") == nullptr) return refuse(Reason::NoAuthDate);
    const std::string* user = find("user");
    if (user == nullptr) return refuse(Reason::NoUser);
    const std::string* signature = find("signature");
    if (signature == nullptr) return refuse(Reason::NoSignature);
    const std::string* start_param = find("start_param");
    if (start_param == nullptr) return refuse(Reason::NoStartParam);
    // Asked after the field checks, so a malformed string gets its own reason even when there is
    // no bot id. The dereference of bot_id below relies on this test.
    if (!keys.bot_id) return refuse(Reason::NoBotId);

    std::string_view sig_text = *signature;
    // 64 bytes are 512 bits, which take 86 base64 characters, or 88 with the padding "==". Both
    // forms are accepted; any other length is refused without calling the decoder.
    if (sig_text.size() == 88 && sig_text.ends_with("==")) sig_text.remove_suffix(2);
    auto sig = sig_text.size() == 86 ? base::base64url_decode(sig_text)
                                     : std::expected<std::vector<std::uint8_t>, base::Base64Error>(
                                           std::unexpected(base::Base64Error::InvalidLength));
    if (!sig || sig->size() != 64) return refuse(Reason::BadSignatureEncoding);
    if (std::all_of(keys.public_key.begin(), keys.public_key.end(), [](std::uint8_t b) { return b == 0; })) {
        return refuse(Reason::PlaceholderKey);
    }
    auto verifier = telegram_verifier(keys.public_key);
    if (!verifier) return refuse(Reason::UnusableKey);
    // 64 zero bytes decode without error, so this test is what gives them their own reason instead
    // of BadSignature.
    if (std::all_of(sig->begin(), sig->end(), [](std::uint8_t b) { return b == 0; })) {
        return refuse(Reason::StandInSignature);
    }

    // For bot 123 and key abc the text is "123:WebAppData", then the lines "auth_date=5",
    // "start_param=k_abc" and "user={...}", joined by line feeds with none at the end. Fields this
    // code does not know are included too, since the signature covers them.
    std::string check_text = fmt::format("{}:WebAppData", *keys.bot_id);
    for (const Field& f : fields) {
        if (f.key == "signature") continue;
        check_text += '\n';
        check_text += f.key;
        check_text += '=';
        check_text += f.value;
    }
    struct MdFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest is named and the whole message goes into one
    // call. OpenSSL may report failure as 0 or a negative number; only 1 counts as verified.
    bool verified = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, verifier.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                                     reinterpret_cast<const unsigned char*>(check_text.data()), check_text.size()) == 1;
    if (!verified) return refuse(Reason::BadSignature);

    // Ties the signed data to this key: for key_id "abc" the field must be exactly "k_abc".
    // Without the comparison, data signed for one key would pass for another.
    if (*start_param != fmt::format("k_{}", key_id)) return refuse(Reason::WrongStartParam);
    return parse_telegram_user(*user);
}

}  // namespace

// The short code logged as the reason. The return after the switch answers only for a value
// outside the enum.
const char* TelegramRefusal::code() const {
    switch (reason) {
        case Reason::NoBotId: return "no_bot_id";
        case Reason::PlaceholderKey: return "placeholder_key";
        case Reason::UnusableKey: return "unusable_key";
        case Reason::TooLong: return "too_long";
        case Reason::TooManyFields: return "too_many_fields";
        case Reason::EmptyPair: return "empty_pair";
        case Reason::NoEquals: return "no_equals";
        case Reason::EmptyKey: return "empty_key";
        case Reason::BadPercent: return "bad_percent";
        case Reason::NotUtf8: return "not_utf8";
        case Reason::Duplicate: return "duplicate";
        case Reason::LineBreak: return "line_break";
        case Reason::CarriageReturn: return "carriage_return";
        case Reason::EqualsInKey: return "equals_in_key";
        case Reason::HasHash: return "has_hash";
        case Reason::NoAuthDate: return "no_auth_date";
        case Reason::NoSignature: return "no_signature";
        case Reason::BadSignatureEncoding: return "bad_signature_encoding";
        case Reason::StandInSignature: return "stand_in_signature";
        case Reason::BadSignature: return "bad_signature";
        case Reason::NoStartParam: return "no_start_param";
        case Reason::WrongStartParam: return "wrong_start_param";
        case Reason::NoUser: return "no_user";
        case Reason::BadUser: return "bad_user";
        case Reason::BadUserId: return "bad_user_id";
    }
    return "bad_user";
}

std::string TelegramRefusal::text() const {
    switch (reason) {
        case Reason::NoBotId:
            return "this build has no Telegram bot id (HALVERN_TG_BOT_ID): attestations cannot be checked";
        case Reason::PlaceholderKey: return "the Telegram key is a placeholder of zeros";
        case Reason::UnusableKey: return "the Telegram key is not a usable Ed25519 key";
        case Reason::TooLong: return fmt::format("initData of {} bytes is too long", length);
        case Reason::TooManyFields: return fmt::format("initData has more than {} fields", kMaxInitDataFields);
        case Reason::EmptyPair: return "an empty pair (`&&` or a `&` at an end)";
        case Reason::NoEquals: return "a pair without `=`";
        case Reason::EmptyKey: return "a pair with an empty key";
        case Reason::BadPercent: return "a bad percent escape";
        case Reason::NotUtf8: return "a field that is not UTF-8 once decoded";
        case Reason::Duplicate: return fmt::format("the field {} appears more than once", field);
        case Reason::LineBreak: return "a line feed in a decoded field name or value";
        case Reason::CarriageReturn: return "a carriage return in a decoded field name or value";
        case Reason::EqualsInKey: return "an `=` in a decoded field name";
        case Reason::HasHash: return "a hash field: an attestation travels without it";
        case Reason::NoAuthDate: return "no auth_date";
        case Reason::NoSignature: return "no signature field";
        case Reason::BadSignatureEncoding: return "the signature is not 64 bytes of base64url";
        case Reason::StandInSignature: return "the signature is the unsigned stand-in (64 zero bytes)";
        case Reason::BadSignature: return "the signature does not verify for this bot and key";
        case Reason::NoStartParam: return "no start_param";
        case Reason::WrongStartParam: return "start_param is not `k_` and this key's id";
        case Reason::NoUser: return "no user field";
        case Reason::BadUser: return "the user field is not the expected JSON object";
        case Reason::BadUserId: return "user.id is not an integer in 1..=2^53-1";
    }
    return {};
}

// Decodes in one pass: "a%20b+c" becomes "a b c". The result may hold any byte, zero and invalid
// UTF-8 included, so callers that need text must check it, as check() does.
std::optional<std::string> percent_decode(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the input. In "a%4" the `%` is at 1, and 1 + 2 reaches
            // the size 3, so the escape is cut short and refused.
            if (i + 2 >= encoded.size()) return std::nullopt;
            int hi = hex_digit_value(encoded[i + 1]);
            int lo = hex_digit_value(encoded[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::expected<TelegramUser, TelegramRefusal> parse_telegram_user(std::string_view user) {
    // Skips the four characters JSON treats as whitespace. An empty or blank string gives npos,
    // which must be tested before the string is indexed.
    std::size_t lead = user.find_first_not_of(" \t\r\n");
    if (lead == std::string_view::npos || user[lead] != '{') {
        HLOG_DEBUG(kTelegramTarget, "telegram attestation: user is not a JSON object");
        return refuse(Reason::BadUser);
    }
    auto raw = base::json::from_str<RawUser>(user);
    if (!raw) {
        // The log gets the error's category and position, not the user's own text.
        HLOG_DEBUG(kTelegramTarget, "telegram attestation: user is not the expected JSON object",
                   {"category", base::json::category_name(raw.error().category)}, {"line", raw.error().line},
                   {"column", raw.error().column});
        return refuse(Reason::BadUser);
    }
    const auto& id = raw->id;
    // The order matters: as_u64 is read only once the value is known to be an unsigned integer. A
    // missing id, 0 and anything above 2^53 - 1 are refused alike.
    if (!id || !id->is_u64() || id->as_u64() == 0 || id->as_u64() > kMaxTelegramUserId) {
        return refuse(Reason::BadUserId);
    }
    TelegramUser out;
    out.id = id->as_u64();
    out.first_name = clean_name(raw->first_name);
    out.last_name = clean_name(raw->last_name);
    out.username = clean_name(raw->username);
    return out;
}

bool ed25519_point_decodes(const std::array<std::uint8_t, 32>& key) {
    // RFC 8032 section 5.1.3: y from the low 255 bits (little-endian), below
    // p; x^2 = (y^2 - 1) / (d y^2 + 1) must have a square root, and x = 0
    // may not carry the sign bit.
    std::array<std::uint8_t, 32> be{};
    // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. The sign
    // bit of x, the top bit of key[31], lands in be[0] and is cleared there to leave the 255 bits
    // of y.
    for (std::size_t i = 0; i < 32; ++i) be[i] = key[31 - i];
    bool x0 = (be[0] & 0x80) != 0;
    be[0] &= 0x7F;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    Bn p(BN_new()), y(BN_bin2bn(be.data(), 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()),
        x2(BN_new());
    if (!ctx || !p || !y || !d || !t || !u || !v || !x2) return false;
    // p = 2^255 - 19
    if (BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1) return false;
    // Refuses a second spelling of a small y: p + 1 would otherwise be taken for 1.
    if (BN_cmp(y.get(), p.get()) >= 0) return false;
    // d = -121665 / 121666 mod p
    Bn num(BN_new()), den(BN_new());
    if (!num || !den || BN_set_word(num.get(), 121665) != 1 || BN_set_word(den.get(), 121666) != 1) return false;
    // -121665 is formed as p - 121665, which keeps the numerator positive. Below, t holds the
    // inverse of 121666 and is later reused for the inverse of v.
    if (BN_sub(num.get(), p.get(), num.get()) != 1) return false;
    if (BN_mod_inverse(t.get(), den.get(), p.get(), ctx.get()) == nullptr) return false;
    if (BN_mod_mul(d.get(), num.get(), t.get(), p.get(), ctx.get()) != 1) return false;
    // u = y^2 - 1, v = d y^2 + 1
    Bn yy(BN_new()), one(BN_new());
    if (!yy || !one || BN_one(one.get()) != 1) return false;
    if (BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_mod_sub(u.get(), yy.get(), one.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), ctx.get()) != 1) return false;
    if (BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) != 1) return false;
    // v is not zero for any y, because -1/d has no square root modulo p, so the inverse exists.
    if (BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
    if (BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get()) != 1) return false;
    // Reached for y = 1 and y = p - 1. There x is 0 and has no negative twin, so a set sign bit
    // makes the encoding invalid.
    if (BN_is_zero(x2.get())) return !x0;
    // A null result means there is no square root. When one exists, p - x is the other, so either
    // sign bit is acceptable and x0 no longer matters.
    Bn x(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
    return x != nullptr;
}

std::expected<TelegramUser, TelegramRefusal> check_telegram_attestation(std::string_view init_data,
                                                                        std::string_view key_id,
                                                                        const platform::TelegramKeys& keys) {
    // All the checking happens in check(); this wrapper gives each outcome one debug line. The
    // init data itself is not logged, only its length and the refusal.
    auto out = check(init_data, key_id, keys);
    std::string bot = keys.bot_id ? fmt::format("{}", *keys.bot_id) : std::string("none");
    if (out) {
        HLOG_DEBUG(kTelegramTarget, "telegram attestation: verified", {"kid", short_kid(key_id)}, {"user_id", out->id},
                   {"bot_id", bot}, {"environment", kEnvironment});
    } else {
        HLOG_DEBUG(kTelegramTarget, fmt::format("telegram attestation: refused ({})", out.error().text()),
                   {"kid", short_kid(key_id)}, {"bot_id", bot}, {"environment", kEnvironment},
                   {"len", init_data.size()}, {"reason", out.error().code()});
    }
    return out;
}

const platform::TelegramKeys& process_telegram_keys() {
    // Initialised once, even when threads arrive together, so a change of the environment after
    // the first call has no effect.
    static const platform::TelegramKeys keys = [] {
        platform::TelegramKeys k = platform::telegram_keys(
            platform::system_environment(), build_info::honours_test_switches(build_info::read_build_stamp()));
        std::string bot = k.bot_id ? fmt::format("{}", *k.bot_id) : std::string("none");
        HLOG_DEBUG(kTelegramTarget, "telegram attestation: the production bot's id", {"bot_id", bot},
                   {"release", true});
        return k;
    }();
    return keys;
}

std::expected<TelegramUser, TelegramRefusal> check_telegram_attestation(std::string_view init_data,
                                                                        std::string_view key_id) {
    return check_telegram_attestation(init_data, key_id, process_telegram_keys());
}

}  // namespace halvern::core::viewer_keys
