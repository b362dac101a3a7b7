#pragma once
// One direction's SRTP and SRTCP protection (RFC 3711, RFC 7714).
//
// A session holds a sending and a receiving `SrtpContext`, both made from the
// keying material DTLS exports once the handshake is done, and both replaced
// on a new keying report. The sending context protects every RTP packet and
// every compound RTCP packet; the receiving context checks and decrypts what
// arrives before anything reads it.
//
// Wire forms (tag lengths by profile: 10 for AES-CM, 16 for GCM):
//
//   SRTP   | header | payload (encrypted) | tag |
//   SRTCP  AES-CM: | first 8 bytes | rest (encrypted) | E + 31-bit index | tag |
//          GCM:    | first 8 bytes | rest (encrypted) | tag | E + 31-bit index |
//
// Failures from a peer's traffic are never errors to the caller: the packet is
// dropped (an empty optional) with a log line, and the context is unchanged,
// so a later good packet is still accepted. A stream of forged packets must
// not flood the log: the lines of failed checks, whatever the profile, are
// debug lines, at most one a second of the caller's instants for RTP and one
// for RTCP, each counting the drops held back since the one before. Faults of the caller (a buffer too
// small for the tag, a header longer than the packet, a cipher failure while
// sending) stop the program.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/common/ids.hpp"
#include "media/common/time.hpp"
#include "media/srtp/profile.hpp"
#include "media/srtp/srtp_key.hpp"

namespace pelago::srtp {

// What the log lines of a failed RTP check name besides the packet's own
// SSRC, sequence number and payload type: the ids its header extensions
// carried, and whether the packet is a resend (RTX).
struct RtpIds {
    std::optional<Mid> mid;
    std::optional<Rid> rid;
    std::optional<Rid> rid_repair;
    bool is_repair = false;
};

class SrtpContext {
public:
    // Derives the six session keys (RFC 3711 section 4.3) and keys the
    // ciphers once; packets only reset the IV.
    SrtpContext(SrtpProfile profile, const SrtpKey& key);
    ~SrtpContext();
    SrtpContext(SrtpContext&&) noexcept;
    SrtpContext& operator=(SrtpContext&&) noexcept;

    [[nodiscard]] SrtpProfile profile() const;

    // Protects the RTP packet in `buffer[0, len)` in place: the payload after
    // `header_len` is encrypted and the tag appended. `index` is the packet's
    // extended sequence number (rollover counter = index >> 16). `buffer` must
    // have room for `len + srtp_rtp_overhead(profile())`. Returns the
    // protected length.
    std::size_t protect_rtp_in_place(std::span<std::uint8_t> buffer, std::size_t len, std::size_t header_len,
                                     SeqNo index);

    // Checks and decrypts a received SRTP datagram in place. `header_len` is
    // the parsed header's length and `index` the receive register's extension
    // of its sequence number. Returns the plain payload's length (it starts at
    // `header_len`; RTP padding is still on it), or nothing when the packet is
    // dropped (then the bytes of `datagram` are unspecified).
    // `now` only paces the log lines of failures.
    [[nodiscard]] std::optional<std::size_t> unprotect_rtp_in_place(Instant now, std::span<std::uint8_t> datagram,
                                                                    std::size_t header_len, SeqNo index,
                                                                    const RtpIds& ids = {});

    // Protects the compound RTCP packet in `buffer[0, len)` in place with the
    // next SRTCP index (which then advances, wrapping from 2^31 - 1 to 0);
    // every packet is sent encrypted. `buffer` must have room for
    // `len + srtp_rtcp_overhead(profile())`. Returns the protected length:
    // a compound of at most (MTU & ~3) - 20 bytes gives at most MTU bytes.
    std::size_t protect_rtcp_in_place(std::span<std::uint8_t> buffer, std::size_t len);

    // Checks and decrypts a received SRTCP datagram in place. Returns the
    // plain compound's length (from offset 0), or nothing when the datagram
    // is dropped: too short, a wrong tag, or an SRTCP index received before
    // or too old for the replay window.
    [[nodiscard]] std::optional<std::size_t> unprotect_rtcp_in_place(Instant now, std::span<std::uint8_t> datagram);

    // The SRTCP index the next protected compound gets.
    [[nodiscard]] std::uint32_t next_srtcp_index() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend struct SrtpContextTestAccess;
};

// The context of one direction from DTLS keying material: the half of the
// local DTLS role for sending, the other for receiving. Material of another
// length than `srtp_keying_material_len(profile)` stops the program.
[[nodiscard]] SrtpContext new_srtp_context(SrtpProfile profile, std::span<const std::uint8_t> material,
                                           KeyingHalf half);

// The same transforms on copies, for callers that keep their input.
[[nodiscard]] std::vector<std::uint8_t> protect_rtp(SrtpContext& tx, std::span<const std::uint8_t> packet,
                                                    std::size_t header_len, SeqNo index);
// The plain payload. Without a receiving context (DTLS not done yet) the
// packet is dropped with a trace line.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> unprotect_rtp(Instant now, SrtpContext* rx,
                                                                     std::span<const std::uint8_t> datagram,
                                                                     std::size_t header_len, SeqNo index,
                                                                     const RtpIds& ids = {});
[[nodiscard]] std::vector<std::uint8_t> protect_rtcp(SrtpContext& tx, std::span<const std::uint8_t> compound);
// The plain compound packet. Without a receiving context the datagram is
// dropped silently.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> unprotect_rtcp(Instant now, SrtpContext* rx,
                                                                      std::span<const std::uint8_t> datagram);

}  // namespace pelago::srtp
