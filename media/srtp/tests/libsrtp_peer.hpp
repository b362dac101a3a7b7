/*
 * Wraps a libsrtp2 session so that a test can protect or unprotect one packet per call and get the
 * result as a new vector. The constructor turns a profile into a libsrtp2 policy and opens the
 * session; the packet methods then share run, which does the copying and sizing. A packet that
 * libsrtp2 refuses comes back as nullopt, while a failed setup throws.
 */
#pragma once
// libsrtp2 as an independent peer for the interop tests: one session of one
// direction, keyed with a master key and salt as DTLS-SRTP would.

#include <srtp2/srtp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "media/srtp/profile.hpp"

namespace pelago::srtp::testing {

enum class Direction { Outbound, Inbound };

class LibSrtpPeer {
public:
    // `rtcp_encrypt` false makes the sender authenticate SRTCP without
    // encrypting it (E flag clear).
    LibSrtpPeer(SrtpProfile profile, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                Direction dir, bool rtcp_encrypt = true) {
        // srtp_init runs once per process, at the first construction. A failure is remembered, so
        // later constructions throw too.
        static const bool inited = srtp_init() == srtp_err_status_ok;
        if (!inited) throw std::runtime_error("srtp_init failed");
        srtp_policy_t policy{};
        switch (profile) {
            case SrtpProfile::Aes128CmSha1_80:
                srtp_crypto_policy_set_rtp_default(&policy.rtp);
                srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
                break;
            case SrtpProfile::AeadAes128Gcm:
                srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
                srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
                break;
            case SrtpProfile::AeadAes256Gcm:
                srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp);
                srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtcp);
                break;
        }
        // Must follow the switch, because the policy setters write sec_serv themselves.
        if (!rtcp_encrypt) policy.rtcp.sec_serv = sec_serv_auth;
        key_.assign(key.begin(), key.end());
        // libsrtp2 reads key and salt as one string. Take the pointer only after this insert,
        // which may move the buffer.
        key_.insert(key_.end(), salt.begin(), salt.end());
        policy.key = key_.data();
        policy.ssrc.type = dir == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.window_size = 128;
        if (srtp_create(&session_, &policy) != srtp_err_status_ok) throw std::runtime_error("srtp_create failed");
    }
    ~LibSrtpPeer() { srtp_dealloc(session_); }
    // A copy would free the same session twice.
    LibSrtpPeer(const LibSrtpPeer&) = delete;
    LibSrtpPeer& operator=(const LibSrtpPeer&) = delete;

    // The session, for callers that drive libsrtp2 themselves (the benchmark).
    [[nodiscard]] srtp_t raw() const { return session_; }

    [[nodiscard]] std::optional<std::vector<std::uint8_t>> protect_rtp(std::span<const std::uint8_t> p) {
        return run(p, SRTP_MAX_TRAILER_LEN, srtp_protect);
    }
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> unprotect_rtp(std::span<const std::uint8_t> p) {
        return run(p, 0, srtp_unprotect);
    }
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> protect_rtcp(std::span<const std::uint8_t> p) {
        // SRTCP also appends a 4-byte word with the E flag and the index.
        return run(p, SRTP_MAX_TRAILER_LEN + 4, srtp_protect_rtcp);
    }
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> unprotect_rtcp(std::span<const std::uint8_t> p) {
        return run(p, 0, srtp_unprotect_rtcp);
    }

private:
    // libsrtp2 works in place and len is both input and output, so the buffer gets its spare room
    // first and is cut to len afterwards. A 52-byte RTP packet under Aes128CmSha1_80 gains a
    // 10-byte tag and comes back as 62 bytes.
    template <class F>
    std::optional<std::vector<std::uint8_t>> run(std::span<const std::uint8_t> p, std::size_t room, F f) {
        std::vector<std::uint8_t> buf(p.begin(), p.end());
        buf.resize(p.size() + room);
        int len = static_cast<int>(p.size());
        if (f(session_, buf.data(), &len) != srtp_err_status_ok) return std::nullopt;
        buf.resize(static_cast<std::size_t>(len));
        return buf;
    }

    srtp_t session_ = nullptr;
    std::vector<std::uint8_t> key_;
};

}  // namespace pelago::srtp::testing
