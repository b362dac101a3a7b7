/*
 * Packs the handshake state into a fixed-size byte string that ends in an HMAC-SHA256, and unpacks
 * it again once that MAC matches. Sealing and opening walk the fields in the same order with
 * nothing in the bytes to mark them, so both must change together. No state is kept between calls,
 * and judging the cookie's age is left to the caller, who gets the creation time back.
 */
#include "media/sctp/state_cookie.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "media/common/bytes.hpp"

namespace pelago::sctp {
namespace {

constexpr std::uint8_t kVersion = 1;
// One term per field in write order, 42 bytes in all, so a cookie is 74. A new field needs its
// term here, or opening refuses every cookie by size.
constexpr std::size_t kBodySize = 1 + 8 + 4 + 4 + 2 + 2 + 4 + 4 + 2 + 2 + 4 + 1 + 2 + 2;
constexpr std::size_t kMacSize = 32;

bool mac(std::span<const std::uint8_t> body, std::span<const std::uint8_t, kCookieSecretSize> secret,
         std::uint8_t out[kMacSize]) {
    unsigned int len = 0;
    return HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), body.data(), body.size(), out, &len) !=
               nullptr &&
           len == kMacSize;
}

}  // namespace

std::vector<std::uint8_t> seal_cookie(const CookieContents& c, std::span<const std::uint8_t, kCookieSecretSize> secret) {
    std::vector<std::uint8_t> out;
    out.reserve(kBodySize + kMacSize);
    be::Appender w(out);
    w.u8(kVersion);
    auto ns = static_cast<std::uint64_t>(c.created.time_since_epoch().count());
    w.u32(static_cast<std::uint32_t>(ns >> 32));
    w.u32(static_cast<std::uint32_t>(ns));
    w.u32(c.local_tag);
    w.u32(c.local_initial_tsn);
    w.u16(c.local_outbound_streams);
    w.u16(c.local_inbound_streams);
    w.u32(c.peer_tag);
    w.u32(c.peer_a_rwnd);
    w.u16(c.peer_outbound_streams);
    w.u16(c.peer_inbound_streams);
    w.u32(c.peer_initial_tsn);
    w.u8(static_cast<std::uint8_t>((c.forward_tsn ? 1 : 0) | (c.stream_reset ? 2 : 0)));
    w.u16(c.local_port);
    w.u16(c.peer_port);
    std::uint8_t m[kMacSize];
    // An empty vector is the only sign that the MAC failed.
    if (!mac(out, secret, m)) return {};
    w.bytes(m);
    return out;
}

std::optional<CookieContents> open_cookie(std::span<const std::uint8_t> cookie,
                                          std::span<const std::uint8_t, kCookieSecretSize> secret) {
    if (cookie.size() != kBodySize + kMacSize) return std::nullopt;
    std::uint8_t m[kMacSize];
    if (!mac(cookie.first(kBodySize), secret, m)) return std::nullopt;
    // Constant-time comparison, so timing does not show how many leading bytes matched.
    if (CRYPTO_memcmp(m, cookie.data() + kBodySize, kMacSize) != 0) return std::nullopt;
    be::Reader r(cookie.first(kBodySize));
    if (r.u8() != kVersion) return std::nullopt;
    CookieContents c;
    // Two statements keep the high half first; operands of a single | have no fixed order.
    std::uint64_t ns = std::uint64_t{r.u32()} << 32;
    ns |= r.u32();
    c.created = Instant(Duration(static_cast<Duration::rep>(ns)));
    c.local_tag = r.u32();
    c.local_initial_tsn = r.u32();
    c.local_outbound_streams = r.u16();
    c.local_inbound_streams = r.u16();
    c.peer_tag = r.u32();
    c.peer_a_rwnd = r.u32();
    c.peer_outbound_streams = r.u16();
    c.peer_inbound_streams = r.u16();
    c.peer_initial_tsn = r.u32();
    std::uint8_t flags = r.u8();
    c.forward_tsn = flags & 1;
    c.stream_reset = flags & 2;
    c.local_port = r.u16();
    c.peer_port = r.u16();
    return c;
}

}  // namespace pelago::sctp
