/*
 * Decides whether a downloaded exe may be accepted as the release that the manifest announces. The
 * checks run in a fixed order, and the first failure ends them with a refusal text: the minisign
 * signature, then the file and version named in its trusted comment, then the manifest's size and
 * SHA-256. The trusted comment is read only after the signature over it has verified, so its
 * fields can be relied on. On success the bytes are handed back together with their digest. Texts
 * from outside are shortened before they are shown or logged, while comparisons use them whole.
 */
#include "app/src/updater/fetch/signature.hpp"

#include <openssl/evp.h>

#include <chrono>

#include <fmt/format.h>

#include "app/src/updater/fetch/log_target.hpp"
#include "app/src/updater/fetch/minisign.hpp"
#include "app/src/updater/fetch/text_cut.hpp"
#include "app/src/updater/fetch/update_key.hpp"
#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::updater::fetch {

namespace {

// Values read from the signed comment are shown at most this long.
constexpr std::size_t kShownValue = 256;

// Removes a single lower-case "v": "v1.4.0" gives "1.4.0", "vv1" gives "v1", and "V1" stays as it
// is.
std::string_view drop_one_v(std::string_view s) {
    if (s.starts_with('v')) s.remove_prefix(1);
    return s;
}

// The first field of the TAB-separated trusted comment that begins with
// `name` (its colon included); its value is the rest, untrimmed.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    // In "file:a.exe\tversion:1.4.0" the name "version:" gives "1.4.0". The first match wins over
    // later duplicates, and a field with nothing after its colon gives an empty value, which
    // differs from nullopt. The result is a view into `comment`, whose text must outlive it.
    while (true) {
        auto tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (field.starts_with(name)) return field.substr(name.size());
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

// Gives an empty string when the signature verifies, otherwise the reason it does not. Key and
// signature arrive as base64 around a whole minisign file, whose own lines hold base64 again,
// hence two decoding steps for each. The key is decoded first, so a bad key is reported even when
// the signature is bad too.
std::string signature_reason(std::vector<std::uint8_t>& bytes, std::string_view signature_text,
                             std::string_view key_text) {
    auto key_file = decode_base64_text("the key", key_text);
    if (!key_file) return key_file.error();
    auto key = decode_minisign_key(*key_file);
    if (!key) return fmt::format("the key does not decode: {}", describe(key.error()));
    auto signature_file = decode_base64_text("the signature", signature_text);
    if (!signature_file) return signature_file.error();
    auto signature = decode_minisign_signature(*signature_file);
    if (!signature) return fmt::format("the signature does not decode: {}", describe(signature.error()));
    // `allow_legacy` is left at its default of false, so a signature with the algorithm "Ed" is
    // refused here as "Unexpected signature algorithm" even if it would verify.
    if (auto ok = verify_minisign(bytes, *key, *signature); !ok) {
        return fmt::format("does not verify with {}'s key: {}", kKeyFileName, describe(ok.error()));
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> decode_base64_text(std::string_view label, std::string_view text) {
    auto decoded = base::base64_decode(i18n::trim_unicode(text));
    if (!decoded) return std::unexpected(fmt::format("{} is not base64: {}", label, base::describe(decoded.error())));
    std::string out(decoded->begin(), decoded->end());
    if (!base::is_valid_utf8(out)) return std::unexpected(fmt::format("{} is not text", label));
    return out;
}

std::string sha256_hex(const std::uint8_t* data, std::size_t size) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(data, size, digest, &n, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(64);
    // Two digits per byte keep leading zeros: the byte 0x0a becomes "0a", so 32 bytes give 64
    // digits.
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::expected<VerifiedBytes, std::string> verify_update_signature(std::vector<std::uint8_t> bytes,
                                                                  std::string_view signature_text,
                                                                  std::string_view key_text,
                                                                  std::string_view version_text,
                                                                  std::string_view sha256_text, std::uint64_t size) {
    const auto started = base::system_clock().now();
    const std::string announced = shown_text(version_text, kShownValue);

    // The signature by the update key.
    if (std::string reason = signature_reason(bytes, signature_text, key_text); !reason.empty()) {
        HLOG_DEBUG(kTarget, fmt::format("update: the signature does not verify: {}", reason), {"announced", announced});
        return std::unexpected(fmt::format("signature: {}", reason));
    }
    // The clock was read on entry, so the time covers the decoding of key and signature as well as
    // the hashing and both Ed25519 checks.
    auto verify_ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::system_clock().now() - started);
    HLOG_INFO(kTarget, "update: downloaded, signature verified", {"version", announced}, {"bytes", bytes.size()},
              {"verify_ms", static_cast<std::uint64_t>(verify_ms.count())});

    // The release the signature names (a second reading; on the same text it
    // cannot differ from the first).
    std::string trusted;
    {
        auto decoded = base::base64_decode(i18n::trim_unicode(signature_text));
        if (!decoded) return std::unexpected(fmt::format("signature is not base64: {}", base::describe(decoded.error())));
        std::string file(decoded->begin(), decoded->end());
        if (!base::is_valid_utf8(file)) return std::unexpected(std::string("signature is not text"));
        auto signature = decode_minisign_signature(file);
        if (!signature) return std::unexpected(fmt::format("signature does not decode: {}", describe(signature.error())));
        // The comment is moved out of the block because `file` and `signed_version` below are
        // views into it and would dangle once `signature` is gone.
        trusted = std::move(signature->trusted_comment);
    }
    auto file = comment_field(trusted, "file:");
    auto signed_version = comment_field(trusted, "version:");
    // Both "v1.4.0" and "1.4.0" give "Halvern-1.4.0.exe". This check stops a genuine signature of
    // another release: with one made for Halvern-1.3.0.exe the signature verifies, but the name
    // does not match.
    const std::string expected_file = fmt::format("Halvern-{}.exe", drop_one_v(version_text));
    std::string reason;
    if (!file) {
        reason = fmt::format("the signature names no file (expected {}); not a release signature",
                             shown_text(expected_file, kShownValue));
    } else if (!base::iequals_ascii(*file, expected_file)) {
        reason = fmt::format("the signature is for {}, not {}, the exe of {}", shown_text(*file, kShownValue),
                             shown_text(expected_file, kShownValue), announced);
    } else if (!signed_version) {
        reason = fmt::format("the signature names no version (expected {}); not a release signature", announced);
    } else if (drop_one_v(*signed_version) != drop_one_v(version_text)) {
        // Apart from one leading "v" the versions are compared as plain text, not by SemVer rules,
        // so "1.4.0+build.7" and "1.4.0+build.8" differ.
        reason = fmt::format("the signature is for version {}, the manifest announces {}",
                             shown_text(*signed_version, kShownValue), announced);
    }
    // A "-" in the log means the field is absent, which keeps it apart from a field that is
    // present but empty.
    const std::string file_field = file ? shown_text(*file, kShownValue) : std::string("-");
    const std::string version_field = signed_version ? shown_text(*signed_version, kShownValue) : std::string("-");
    if (!reason.empty()) {
        HLOG_DEBUG(kTarget, fmt::format("update: the signature does not name this release: {}", reason),
                   {"file", file_field}, {"signed_version", version_field}, {"announced", announced});
        return std::unexpected(std::move(reason));
    }
    HLOG_DEBUG(kTarget, "update: the signature names this release's exe and version", {"file", file_field},
               {"signed_version", version_field}, {"announced", announced});

    // The manifest's size and digest.
    if (bytes.size() != size) {
        // A wrong size is settled without hashing the download, and the refusal then speaks of
        // bytes and not of digests.
        reason = fmt::format("downloaded {} bytes, the manifest says {}", bytes.size(), size);
    } else {
        std::string digest = sha256_hex(bytes.data(), bytes.size());
        // The computed digest is lower-case and the manifest may write its own in upper case, so
        // letter case is ignored. A text of another length simply does not match.
        if (!base::iequals_ascii(digest, sha256_text)) {
            reason = fmt::format("downloaded SHA-256 {}, the manifest says {}", digest,
                                 shown_text(sha256_text, kShownValue));
        } else {
            // The digest is computed before this line because the move leaves `bytes` without its
            // content.
            return VerifiedBytes{std::move(bytes), std::move(digest)};
        }
    }
    HLOG_DEBUG(kTarget, fmt::format("update: the download is not the manifest's: {}", reason), {"announced", announced});
    return std::unexpected(std::move(reason));
}

}  // namespace halvern::app::updater::fetch
