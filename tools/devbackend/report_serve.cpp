/*
 * Answers one report upload on a TLS stream. serve_report takes a scripted reply from the desk, if
 * there is one, reads the body, and then either acts out that reply (a silent end, no answer, an
 * endless or a fixed one) or passes the headers and body to judge_report. That function goes
 * through size, headers, key, digest, metadata, signature, clock and nonce in this order, and
 * stores the report only after the last of them. The order carries meaning: the signature covers
 * the body only through the digest checked before it.
 */
#include "tools/devbackend/report_serve.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "protocol/report_upload.hpp"
#include "tools/devbackend/log_target.hpp"

namespace halvern::devbackend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Two lower-case digits a byte, high half first: 0xa7 gives "a7". judge_report compares digests as
// text, so a client's upper-case digest does not match.
std::string report_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string report_sha256(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return report_hex(digest, sizeof digest);
}

// False means a key or signature of the wrong length, a key OpenSSL rejects, or a plain mismatch;
// judge_report gives the same 401 for each.
bool ed25519_verify(const std::vector<std::uint8_t>& pub, const std::vector<std::uint8_t>& sig,
                    std::string_view message) {
    if (pub.size() != 32 || sig.size() != 64) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL offers it
    // only through the one-shot verify call.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The match is exact in case, so the headers must come with lower-case names, as serve_report
// makes them. Of repeated headers the first one counts.
std::optional<std::string> header_of(const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

ReportVerdict refusal(unsigned status, std::string_view code, std::string_view message) {
    return {status, {}, nlohmann::json{{"error", code}, {"message", message}}.dump()};
}

std::string lower_name(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

ReportVerdict judge_report(ReportDesk& desk, const KeyBook& keys,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
    // A body exactly at the limit passes: with a limit of 100, 100 bytes go on and 101 are
    // refused. Without a limit from the desk this check is skipped.
    if (auto above = desk.too_large_above(); above && body.size() > *above) {
        return refusal(413, "too_large", fmt::format("a report above {} bytes", *above));
    }
    // The order here fixes the indices used below: 0 device, 1 timestamp, 2 nonce, 3 body digest,
    // 4 metadata, 5 signature. It also decides which header is named when several are missing.
    constexpr std::string_view kSix[] = {"x-halvern-device", "x-halvern-timestamp", "x-halvern-nonce",
                                         "x-halvern-content-sha256", "x-halvern-meta", "x-halvern-signature"};
    std::vector<std::string> six;
    for (auto name : kSix) {
        auto v = header_of(headers, name);
        if (!v) return refusal(400, "missing_header", std::string(name));
        six.push_back(*v);
    }
    // An absent header compares unequal too, and so does a value with parameters after the type.
    if (header_of(headers, "content-type") != "application/zip") {
        return refusal(400, "bad_content_type", "application/zip expected");
    }
    const std::string& device = six[0];
    auto key = keys.find(device);
    if (key == keys.end()) return refusal(401, "unknown_device", "no key for this device");
    // The signed text holds this header's digest and not the body, so this comparison is what ties
    // the body to the signature.
    if (report_sha256(body) != six[3]) return refusal(400, "bad_digest", "the body's SHA-256 differs");
    auto meta_bytes = base::base64url_decode(six[4]);
    if (!meta_bytes) return refusal(400, "bad_meta", "the metadata is not base64url");
    // With exceptions turned off, bad JSON comes back as a discarded value. After that only the
    // presence of the three members is checked, not their types.
    auto meta = nlohmann::json::parse(meta_bytes->begin(), meta_bytes->end(), nullptr, false);
    if (meta.is_discarded() || !meta.is_object() || !meta.contains("build") || !meta.contains("files") ||
        !meta.contains("client_time")) {
        return refusal(400, "bad_meta", "the metadata is not the report's description");
    }
    const std::string meta_text = six[4];
    // Eight lines joined by newlines, with none at the end: scheme, POST, path, device, timestamp,
    // nonce, body digest, metadata digest. The signer must build the same bytes. The metadata
    // digest is taken over the base64url text as received, not over the decoded JSON.
    std::string text = fmt::format("{}\nPOST\n{}\n{}\n{}\n{}\n{}\n{}", protocol::kReportSignedScheme,
                                   protocol::kReportPath, device, six[1], six[2], six[3], report_sha256(meta_text));
    auto pub = base::base64_decode(key->second);
    auto sig = base::base64_decode(six[5]);
    if (!pub || !sig || !ed25519_verify(*pub, *sig, text)) {
        return refusal(401, "bad_signature", "the signature does not match");
    }
    std::int64_t at = 0;
    // stoll throws both for text that is no number and for one too large for the type; both end as
    // a 400.
    try {
        at = std::stoll(six[1]);
    } catch (...) {
        return refusal(400, "bad_timestamp", "not a number");
    }
    const std::int64_t now = desk.server_now_ms();
    // Both ends are inclusive: with a window of 1000 and now at 50000, 49000 and 51000 pass and
    // 48999 does not. Shifting now, and not subtracting the client's value, keeps an extreme
    // timestamp from overflowing.
    if (at < now - kReportClockWindowMs || at > now + kReportClockWindowMs) {
        ReportVerdict v = refusal(401, "clock_skew", "the signing time is too far from the server's");
        v.headers.emplace_back("x-halvern-server-time", std::to_string(now));
        return v;
    }
    // Asked last, so a request refused for another reason does not reach the desk's nonce check.
    if (!desk.fresh_nonce(six[2])) return refusal(401, "replayed_nonce", "this nonce came before");
    // Taken before the body is moved away, since a moved-from string's size can't be relied on.
    const std::size_t bytes = body.size();
    StoredReport report{{}, device, std::move(body), headers, std::move(meta)};
    std::string id = desk.store(std::move(report));
    HLOG_INFO(kTarget, "devbackend: report stored", {"report_id", id}, {"bytes", bytes}, {"device", device});
    return {201, {}, nlohmann::json{{"report_id", id}, {"bytes", bytes}}.dump()};
}

asio::awaitable<void> serve_report(ReportDesk& desk, const KeyBook& keys, ReportStream& stream,
                                   beast::flat_buffer& buffer, ReportParser& parser) {
    error_code ec;
    // Each await made with this token puts its result in ec and does not throw, so ec speaks only
    // of the latest operation.
    auto use = asio::redirect_error(asio::use_awaitable, ec);
    desk.note_request();
    // Taken before the body is read, so a scripted reply is used up even if the upload then fails.
    auto reply = desk.next_reply();
    // The body stays unread while this polls every 10 ms, so a large upload stalls once the
    // buffers between the two ends are full. After the release the report is judged as usual.
    if (reply && reply->kind == ReportReply::Kind::SlowAccept) {
        asio::steady_timer wait(stream.get_executor());
        while (!desk.take_slow_release()) {
            wait.expires_after(std::chrono::milliseconds(10));
            co_await wait.async_wait(use);
        }
    }
    co_await http::async_read(stream, buffer, parser, use);
    // The limit belongs to the parser. The request isn't released at this point, so the HTTP
    // version is given as 11, Beast's form of 1.1.
    if (ec == http::error::body_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.body() = refusal(413, "too_large", "over the endpoint's 32 MiB").body;
        res.prepare_payload();
        res.keep_alive(false);
        co_await http::async_write(stream, res, use);
        co_return;
    }
    if (ec) co_return;
    auto request = parser.release();
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& field : request) {
        headers.emplace_back(lower_name(field.name_string()), std::string(field.value()));
    }
    // The report has arrived whole, but the TCP socket under the TLS layer is closed with neither
    // an HTTP answer nor a TLS goodbye.
    if (reply && reply->kind == ReportReply::Kind::SilentEnd) {
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        stream.next_layer().close(ec);
        co_return;
    }
    if (reply && reply->kind == ReportReply::Kind::NoAnswer) {
        char byte = 0;
        // This read only parks the coroutine with the connection open, until the client sends
        // something more or goes away.
        co_await stream.async_read_some(asio::buffer(&byte, 1), use);
        co_return;
    }
    if (reply && reply->kind == ReportReply::Kind::EndlessAnswer) {
        std::string head = "HTTP/1.1 201 Created\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(head), use);
        asio::steady_timer drip(stream.get_executor());
        while (!ec) {
            // One chunk of size 1 holding a space. The zero-size chunk that would end the body
            // never comes, so the client keeps waiting until a write fails.
            co_await asio::async_write(stream, asio::buffer(std::string_view("1\r\n \r\n")), use);
            if (ec) break;
            drip.expires_after(std::chrono::milliseconds(20));
            co_await drip.async_wait(use);
        }
        co_return;
    }
    ReportVerdict verdict;
    // A scripted answer goes out as it stands: judge_report isn't called, so nothing is checked or
    // stored.
    if (reply && reply->kind == ReportReply::Kind::Answer) {
        verdict = ReportVerdict{reply->status, reply->headers, reply->body};
    } else {
        verdict = judge_report(desk, keys, headers, std::move(request.body()));
    }
    http::response<http::string_body> res{static_cast<http::status>(verdict.status), request.version()};
    // set replaces a header of the same name, so the last duplicate wins, and a non-empty body
    // overrides a scripted content type on the next line.
    for (const auto& [n, v] : verdict.headers) res.set(n, v);
    if (!verdict.body.empty()) res.set(http::field::content_type, "application/json");
    res.body() = std::move(verdict.body);
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(stream, res, use);
    stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace halvern::devbackend
