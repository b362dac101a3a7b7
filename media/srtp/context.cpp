/*
 * Turns plain RTP and RTCP packets into SRTP and SRTCP inside the caller's buffer and back again,
 * for one direction of a session. Each in-place method picks AES-CM with a truncated HMAC or
 * AES-GCM by which cipher its stream holds, builds the IV from the session salt, SSRC and packet
 * index, then encrypts or checks. RTP takes its index from the caller, while SRTCP keeps a send
 * counter and a replay window in the shared impl. The free functions at the end wrap the same
 * methods around copies of the input.
 */
#include "media/srtp/context.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/log/rate_limit.hpp"
#include "media/common/bytes.hpp"
#include "media/srtp/detail/context_impl.hpp"
#include "media/common/fault.hpp"
#include "media/srtp/iv.hpp"

namespace pelago::srtp {
namespace {

constexpr const char* kTarget = "pelago::rtp_::srtp";
// The HMAC is computed as 20 bytes, but only the first 10 go on the wire and are compared.
constexpr std::size_t kCmTag = 10;
constexpr std::size_t kGcmTag = 16;
// Top bit of the SRTCP index word, set when the body is encrypted. Index 5 sent encrypted gives
// the word 0x80000005.
constexpr std::uint32_t kEncryptedFlag = 0x8000'0000;
// Anyone can send packets that fail their check: one level for every
// profile, paced by the context's rate limits.
constexpr auto kDropLevel = halvern::log::Level::Debug;

// Supplies the four bytes for two uses: the rollover counter mixed into the RTP HMAC, and the
// index word that ends up in an SRTCP packet.
std::array<std::uint8_t, 4> u32_bytes(std::uint32_t v) {
    std::array<std::uint8_t, 4> b{};
    be::store_u32(b.data(), v);
    return b;
}

template <class Id>
std::string id_text(const std::optional<Id>& id) {
    return id ? std::string(id->text()) : std::string("None");
}

// Runs while the constructor's initializer is evaluated, so keys of the wrong length stop the
// program before any derivation reads them. It hands back the same reference and copies no key
// material.
const SrtpKey& checked(SrtpProfile profile, const SrtpKey& key) {
    if (key.key_len != srtp_key_len(profile) || key.salt_len != srtp_salt_len(profile)) {
        detail::fault("SrtpKey does not fit the SRTP profile");
    }
    return key;
}
}  // namespace

SrtpContext::SrtpContext(SrtpProfile profile, const SrtpKey& key)
    : impl_(std::make_unique<Impl>(profile, checked(profile, key))) {}
// The destructor and moves are defaulted here because Impl is complete only in this file. A
// context that was moved from holds a null impl_, so it may only be destroyed or assigned to.
SrtpContext::~SrtpContext() = default;
SrtpContext::SrtpContext(SrtpContext&&) noexcept = default;
SrtpContext& SrtpContext::operator=(SrtpContext&&) noexcept = default;

SrtpProfile SrtpContext::profile() const { return impl_->profile; }
std::uint32_t SrtpContext::next_srtcp_index() const { return impl_->srtcp_index; }

std::size_t SrtpContext::protect_rtp_in_place(std::span<std::uint8_t> buffer, std::size_t len, std::size_t header_len,
                                              SeqNo index) {
    const std::size_t overhead = srtp_rtp_overhead(impl_->profile);
    // The 12 bytes are the fixed RTP header, which the SSRC read at offset 8 relies on. A header
    // as long as the packet is allowed and gives an empty payload.
    if (header_len < 12 || header_len > len || buffer.size() < len + overhead) {
        detail::fault("protect_rtp: buffer too small or header longer than the packet");
    }
    std::uint8_t* p = buffer.data();
    const Ssrc ssrc = be::load_u32(p + 8);
    // The index splits into rollover counter and sequence number: 65541 (0x10005) gives counter 1
    // and sequence number 5.
    const auto roc = static_cast<std::uint32_t>(index >> 16);
    const std::span<std::uint8_t> payload(p + header_len, len - header_len);
    bool ok = false;
    // StreamKeys fills exactly one of the two ciphers, so the absence of this one means the GCM
    // one is present.
    if (impl_->rtp.cm) {
        auto& cm = *impl_->rtp.cm;
        std::array<std::uint8_t, 20> tag{};
        // Encryption comes first because the HMAC covers the header and the encrypted payload. The
        // rollover counter is mixed in but not sent, so a receiver that estimates another counter
        // fails the check.
        ok = cm.apply(srtp_iv(impl_->rtp.salt14(), ssrc, index & 0xFFFF'FFFF'FFFF), payload) &&
             cm.mac(std::span(p, len), u32_bytes(roc), tag);
        std::copy_n(tag.begin(), kCmTag, p + len);
    } else {
        const auto iv = srtp_iv_aead(impl_->rtp.salt12(), ssrc, roc, static_cast<std::uint16_t>(index));
        // The header stays readable and goes in as associated data, so changing it breaks the tag
        // just as changing the payload does.
        ok = impl_->rtp.gcm->seal(iv, std::span(p, header_len), {}, payload,
                                  std::span<std::uint8_t, 16>(p + len, kGcmTag));
    }
    if (!ok) detail::fault("rtp encrypt");
    return len + overhead;
}

std::optional<std::size_t> SrtpContext::unprotect_rtp_in_place(Instant now, std::span<std::uint8_t> datagram,
                                                              std::size_t header_len, SeqNo index,
                                                              const RtpIds& ids) {
    std::uint8_t* p = datagram.data();
    const std::size_t size = datagram.size();
    const std::size_t tag_len = srtp_rtp_overhead(impl_->profile);
    // Guarantees that the subtractions below cannot wrap. With a 12-byte header and a 10-byte tag,
    // 22 bytes is the shortest accepted datagram and yields an empty payload.
    const bool readable = header_len >= 12 && size >= header_len + tag_len;
    // These three are read even from a datagram too short to process, since the drop line names
    // them; each falls back to 0 when its bytes are absent.
    const Ssrc ssrc = size >= 12 ? be::load_u32(p + 8) : 0;
    const std::uint16_t seq = size >= 4 ? be::load_u16(p + 2) : 0;
    // The mask removes the marker bit: a second byte of 0xE0 gives payload type 96.
    const Pt pt = size >= 2 ? static_cast<Pt>(p[1] & 0x7F) : 0;
    const auto roc = static_cast<std::uint32_t>(index >> 16);

    bool ok = false;
    if (readable && impl_->rtp.cm) {
        auto& cm = *impl_->rtp.cm;
        const std::size_t n = size - kCmTag;
        std::array<std::uint8_t, 20> tag{};
        // The tag is checked before anything is decrypted, and CRYPTO_memcmp takes the same time
        // wherever the first difference lies.
        if (!cm.mac(std::span(p, n), u32_bytes(roc), tag) || CRYPTO_memcmp(tag.data(), p + n, kCmTag) != 0) {
            HLOG_LIMITED(impl_->rtp_drop_log, now, kDropLevel, kTarget, "unprotect_rtp hmac verify fail");
        } else {
            ok = cm.apply(srtp_iv(impl_->rtp.salt14(), ssrc, index & 0xFFFF'FFFF'FFFF),
                          std::span(p + header_len, n - header_len));
        }
    } else if (readable) {
        const std::size_t n = size - kGcmTag;
        const auto iv = srtp_iv_aead(impl_->rtp.salt12(), ssrc, roc, static_cast<std::uint16_t>(index));
        ok = impl_->rtp.gcm->open(iv, std::span(p, header_len), {}, std::span(p + header_len, n - header_len),
                                  std::span<const std::uint8_t, 16>(p + n, kGcmTag));
        if (!ok) {
            HLOG_LIMITED(impl_->rtp_drop_log, now, kDropLevel, kTarget,
                      fmt::format("Failed to decrypt SRTP {} ({}): {}", srtp_profile_name(impl_->profile),
                                  fmt::format("SSRC: {} seq_no: {} pt: {} mid: {} rid: {} rid_repair: {} srtp_index: {}",
                                              ssrc, seq, pt, id_text(ids.mid), id_text(ids.rid),
                                              id_text(ids.rid_repair), index),
                                  detail::take_openssl_error("authentication tag mismatch")));
            ERR_clear_error();  // what a held-back line did not take
        }
    }
    if (!ok) {
        // Reached by every dropped packet, including unreadable ones that produced no line above.
        // It has a limiter of its own, so the lines above do not use up its allowance.
        HLOG_LIMITED(impl_->rtp_session_drop_log, now, kDropLevel, "pelago::session",
                   fmt::format("Failed to unprotect SRTP for SSRC: {} pt: {}  mid: {} rid: {} seq_no: {} is_repair: {}",
                               ssrc, pt, id_text(ids.mid), id_text(ids.rid), index, ids.is_repair));
        return std::nullopt;
    }
    // A 182-byte datagram with a 12-byte header and a 10-byte tag returns 160.
    return size - tag_len - header_len;
}

std::size_t SrtpContext::protect_rtcp_in_place(std::span<std::uint8_t> buffer, std::size_t len) {
    const std::size_t overhead = srtp_rtcp_overhead(impl_->profile);
    if (len < 8 || buffer.size() < len + overhead) {
        detail::fault("protect_rtcp: buffer too small or compound shorter than 8 bytes");
    }
    std::uint8_t* p = buffer.data();
    const std::uint32_t index = impl_->srtcp_index;
    // Advances on every call, so no two packets share an index, and therefore an IV, until the
    // counter wraps.
    impl_->srtcp_index = (index + 1) & kSrtcpIndexMask;

    const Ssrc ssrc = be::load_u32(p + 4);
    // Only a warning: the packet is still protected and sent.
    if (ssrc == 0) HLOG_WARN(kTarget, "SSRC 0 does not make a good SRTCP IV");
    const auto trailer = u32_bytes(index | kEncryptedFlag);
    const std::span<std::uint8_t> body(p + 8, len - 8);
    bool ok = false;
    if (impl_->rtcp.cm) {
        auto& cm = *impl_->rtcp.cm;
        std::array<std::uint8_t, 20> tag{};
        ok = cm.apply(srtp_iv(impl_->rtcp.salt14(), ssrc, index), body);
        // The index word must be in the buffer before the HMAC runs, since the HMAC covers len + 4
        // bytes.
        std::copy(trailer.begin(), trailer.end(), p + len);
        ok = ok && cm.mac(std::span(p, len + 4), {}, tag);
        std::copy_n(tag.begin(), kCmTag, p + len + 4);
    } else {
        // The 31-bit index fills the same two IV fields as RTP's counter and sequence number:
        // 0x12345 becomes 1 and 0x2345.
        const auto iv = srtp_iv_aead(impl_->rtcp.salt12(), ssrc, index >> 16, static_cast<std::uint16_t>(index));
        // Here the index word is authenticated as associated data and written after the tag, not
        // before it.
        ok = impl_->rtcp.gcm->seal(iv, std::span(p, 8), trailer, body, std::span<std::uint8_t, 16>(p + len, kGcmTag));
        std::copy(trailer.begin(), trailer.end(), p + len + kGcmTag);
    }
    if (!ok) detail::fault("rtcp encrypt");
    return len + overhead;
}

std::optional<std::size_t> SrtpContext::unprotect_rtcp_in_place(Instant now, std::span<std::uint8_t> datagram) {
    std::uint8_t* p = datagram.data();
    const std::size_t size = datagram.size();
    // The minimum is 22 bytes for AES-CM and 28 for GCM, so compound_len is at least 8 below and
    // compound_len - 8 cannot wrap.
    const bool cm_profile = impl_->rtcp.cm.has_value();
    // Header and sender SSRC, the index word and the tag.
    if (size < (cm_profile ? 8 + 4 + kCmTag : 8 + kGcmTag + 4)) return std::nullopt;

    const Ssrc ssrc = be::load_u32(p + 4);
    std::size_t compound_len = 0;
    std::uint32_t word = 0;
    bool ok = false;
    if (cm_profile) {
        auto& cm = *impl_->rtcp.cm;
        const std::size_t n = size - kCmTag;
        std::array<std::uint8_t, 20> tag{};
        if (!cm.mac(std::span(p, n), {}, tag) || CRYPTO_memcmp(tag.data(), p + n, kCmTag) != 0) {
            HLOG_LIMITED(impl_->rtcp_drop_log, now, kDropLevel, kTarget, "unprotect_rtcp hmac verify fail");
            // Leaves at once because the shared failure branch below uses the same limiter and
            // would count this drop twice.
            return std::nullopt;
        }
        compound_len = n - 4;
        word = be::load_u32(p + compound_len);
        ok = true;
    } else {
        compound_len = size - kGcmTag - 4;
        word = be::load_u32(p + size - 4);
        const std::uint32_t index = word & kSrtcpIndexMask;
        const auto iv = srtp_iv_aead(impl_->rtcp.salt12(), ssrc, index >> 16, static_cast<std::uint16_t>(index));
        const std::span<const std::uint8_t, 16> tag(p + compound_len, kGcmTag);
        const std::span<const std::uint8_t> trailer(p + size - 4, 4);
        // With the flag clear nothing was encrypted, so the whole compound is associated data and
        // the ciphertext is empty. The flag itself is covered by the tag through the trailer.
        ok = (word & kEncryptedFlag) != 0
                 ? impl_->rtcp.gcm->open(iv, std::span(p, 8), trailer, std::span(p + 8, compound_len - 8), tag)
                 : impl_->rtcp.gcm->open(iv, std::span(p, compound_len), trailer, {}, tag);
    }
    const std::uint32_t index = word & kSrtcpIndexMask;
    // Consulted only once the tag has matched, so a forged index never reaches the window. For
    // AES-CM this also comes before decryption.
    if (ok && !impl_->replay.accepts(ssrc, index)) {
        HLOG_TRACE(kTarget, halvern::log::format("Rejecting replayed SRTCP index: {}", index));
        return std::nullopt;
    }
    // An AES-CM packet with the flag clear skips this step and is returned as it arrived,
    // authenticated but never encrypted.
    if (ok && cm_profile && (word & kEncryptedFlag) != 0) {
        ok = impl_->rtcp.cm->apply(srtp_iv(impl_->rtcp.salt14(), ssrc, index), std::span(p + 8, compound_len - 8));
    }
    if (!ok) {
        HLOG_LIMITED(impl_->rtcp_drop_log, now, kDropLevel, kTarget,
                     fmt::format("Failed to decrypt SRTCP {}: {}", srtp_profile_name(impl_->profile),
                                 detail::take_openssl_error("authentication tag mismatch")));
        // A held-back line does not fetch the OpenSSL error, which would otherwise stay queued on
        // this thread and be reported for a later failure.
        ERR_clear_error();
        return std::nullopt;
    }
    // Recorded last, so a packet dropped at any earlier step leaves the window as it was.
    impl_->replay.record(ssrc, index);
    return compound_len;
}

SrtpContext new_srtp_context(SrtpProfile profile, std::span<const std::uint8_t> material, KeyingHalf half) {
    SrtpKey key = srtp_key_from_material(profile, material, half);
    SrtpContext ctx(profile, key);
    // The context keeps only derived keys, so the master key and salt can be wiped once it is
    // built.
    OPENSSL_cleanse(key.master_key.data(), key.master_key.size());
    OPENSSL_cleanse(key.master_salt.data(), key.master_salt.size());
    return ctx;
}

std::vector<std::uint8_t> protect_rtp(SrtpContext& tx, std::span<const std::uint8_t> packet, std::size_t header_len,
                                      SeqNo index) {
    std::vector<std::uint8_t> out(packet.size() + srtp_rtp_overhead(tx.profile()));
    std::copy(packet.begin(), packet.end(), out.begin());
    out.resize(tx.protect_rtp_in_place(out, packet.size(), header_len, index));
    return out;
}

std::optional<std::vector<std::uint8_t>> unprotect_rtp(Instant now, SrtpContext* rx,
                                                       std::span<const std::uint8_t> datagram,
                                                       std::size_t header_len, SeqNo index, const RtpIds& ids) {
    if (rx == nullptr) {
        HLOG_TRACE(kTarget, "Rejecting SRTP while missing SrtpContext");
        return std::nullopt;
    }
    std::vector<std::uint8_t> buf(datagram.begin(), datagram.end());
    auto len = rx->unprotect_rtp_in_place(now, buf, header_len, index, ids);
    if (!len) return std::nullopt;
    // The tail goes first, while header_len still counts from the start of the datagram. In the
    // 182-byte example, bytes from 172 on are removed, then the first 12, leaving 160.
    buf.erase(buf.begin() + static_cast<std::ptrdiff_t>(header_len + *len), buf.end());
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(header_len));
    return buf;
}

std::vector<std::uint8_t> protect_rtcp(SrtpContext& tx, std::span<const std::uint8_t> compound) {
    std::vector<std::uint8_t> out(compound.size() + srtp_rtcp_overhead(tx.profile()));
    std::copy(compound.begin(), compound.end(), out.begin());
    out.resize(tx.protect_rtcp_in_place(out, compound.size()));
    return out;
}

std::optional<std::vector<std::uint8_t>> unprotect_rtcp(Instant now, SrtpContext* rx,
                                                        std::span<const std::uint8_t> datagram) {
    if (rx == nullptr) return std::nullopt;
    std::vector<std::uint8_t> buf(datagram.begin(), datagram.end());
    auto len = rx->unprotect_rtcp_in_place(now, buf);
    if (!len) return std::nullopt;
    // The plain compound starts at offset 0, so cutting off the tag and index word is enough.
    buf.resize(*len);
    return buf;
}

}  // namespace pelago::srtp
