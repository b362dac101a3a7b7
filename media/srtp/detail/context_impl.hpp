#pragma once
// The inside of `SrtpContext`: the keyed ciphers of its RTP and RTCP halves,
// the sending SRTCP index and the replay window. Only this module's .cpp
// files and tests include it.

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/log/rate_limit.hpp"
#include "media/srtp/context.hpp"
#include "media/srtp/detail/evp.hpp"
#include "media/srtp/key_derivation.hpp"
#include "media/srtp/replay_window.hpp"

namespace pelago::srtp {
namespace detail {

// The keys, salt and ciphers of one of the two streams (RTP or RTCP).
struct StreamKeys {
    std::array<std::uint8_t, 14> salt{};
    std::optional<AesCtrHmacSha1> cm;
    std::optional<AesGcm> gcm;

    StreamKeys(SrtpProfile profile, const SrtpKey& key, KeyLabel enc, KeyLabel auth, KeyLabel salt_label) {
        std::array<std::uint8_t, 32> session_key{};
        std::array<std::uint8_t, 20> auth_key{};
        const std::span<std::uint8_t> k(session_key.data(), srtp_key_len(profile));
        derive_session_key(key.key(), key.salt(), enc, k);
        derive_session_key(key.key(), key.salt(), salt_label, std::span(salt.data(), srtp_salt_len(profile)));
        if (is_aead(profile)) {
            gcm.emplace(k);
        } else {
            derive_session_key(key.key(), key.salt(), auth, auth_key);
            cm.emplace(k, auth_key);
        }
        OPENSSL_cleanse(session_key.data(), session_key.size());
        OPENSSL_cleanse(auth_key.data(), auth_key.size());
    }
    ~StreamKeys() { OPENSSL_cleanse(salt.data(), salt.size()); }
    StreamKeys(const StreamKeys&) = delete;
    StreamKeys& operator=(const StreamKeys&) = delete;

    [[nodiscard]] std::span<const std::uint8_t, 14> salt14() const { return std::span<const std::uint8_t, 14>(salt); }
    [[nodiscard]] std::span<const std::uint8_t, 12> salt12() const {
        return std::span<const std::uint8_t, 12>(salt.data(), 12);
    }
};

}  // namespace detail

struct SrtpContext::Impl {
    SrtpProfile profile;
    detail::StreamKeys rtp;
    detail::StreamKeys rtcp;
    std::uint32_t srtcp_index = 0;  // next index to send
    SrtcpReplayList replay;         // indexes received, per sending SSRC
    // The log lines of packets that fail their check.
    halvern::log::RateLimit rtp_drop_log;
    halvern::log::RateLimit rtp_session_drop_log;
    halvern::log::RateLimit rtcp_drop_log;

    Impl(SrtpProfile p, const SrtpKey& key)
        : profile(p),
          rtp(p, key, KeyLabel::RtpEncryption, KeyLabel::RtpAuthentication, KeyLabel::RtpSalt),
          rtcp(p, key, KeyLabel::RtcpEncryption, KeyLabel::RtcpAuthentication, KeyLabel::RtcpSalt) {}
};

}  // namespace pelago::srtp
