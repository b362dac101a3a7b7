#include "app/src/diagnostics/upload/signed_text.hpp"

#include <openssl/sha.h>

#include <charconv>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/url/url.hpp"

namespace halvern::app::diagnostics::upload {

std::string hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

std::string hex_text(std::string_view bytes) {
    return hex_text(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex_text(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::expected<std::string, std::string> signed_text(const SignedParts& parts) {
    const std::pair<std::string_view, std::string_view> lines[] = {
        {"scheme", kSignedScheme},
        {"method", "POST"},
        {"path", kUploadPath},
        {"device", parts.device},
        {"timestamp", parts.timestamp},
        {"nonce", parts.nonce},
        {"content_sha256", parts.content_sha256},
        {"meta_sha256", parts.meta_sha256},
    };
    std::string text;
    for (const auto& [name, value] : lines) {
        if (value.find_first_of("\r\n") != std::string_view::npos) {
            return std::unexpected(fmt::format("the signed part {} holds a line break", name));
        }
        if (!text.empty()) text += '\n';
        text += value;
    }
    return text;
}

std::vector<std::pair<std::string, std::string>> signed_headers(const SignedParts& parts, std::string_view meta,
                                                                std::string_view signature_b64) {
    return {
        {"x-halvern-device", parts.device},
        {"x-halvern-timestamp", parts.timestamp},
        {"x-halvern-nonce", parts.nonce},
        {"x-halvern-content-sha256", parts.content_sha256},
        {"x-halvern-meta", std::string(meta)},
        {"x-halvern-signature", std::string(signature_b64)},
    };
}

namespace {

bool printable_or_tab(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> header_number(std::string_view value) {
    if (!printable_or_tab(value)) return std::nullopt;
    value = base::trim_ascii_blank(value);
    if (value.empty()) return std::nullopt;
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return out;
}

std::string redirect_shown(const std::optional<std::string>& location) {
    if (!location) return "- (no Location)";
    if (!printable_or_tab(*location)) return "- (Location not text)";
    auto url = base::url::Url::parse(*location);
    if (!url) return fmt::format("- (Location not a URL: {})", url.error());
    return fmt::format("{}://{}", url->scheme(), url->host().empty() ? std::string("-") : url->host());
}

std::array<std::uint8_t, 16> clock_nonce(std::uint64_t counter, std::uint64_t unix_ms) {
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
        out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(unix_ms >> (8 * i));
    }
    return out;
}

}  // namespace halvern::app::diagnostics::upload
