// The STUN parser and the agent behind it on arbitrary datagrams.
//
// A fresh agent per input, from a fixed seed (so its credentials and
// transactions are the same every run), with one remote candidate and its
// first check sent. Input: a flags byte, then a STUN datagram.
//   bit 0  the agent is controlling
//   bit 1  the datagram takes the transaction id of the agent's check (a
//          response to it)
//   bit 2  the datagram is rebuilt and signed: its header and attributes are
//          written again with a USERNAME for the agent (requests), then
//          MESSAGE-INTEGRITY with the right password and FINGERPRINT
//   bits 3-4  time steps of 0, 50, 500 or 5000 ms before the timer runs
// Properties: the parser never reads past the input; what it reads of a
// message our writer made unsigned it reads signed too, and the signature
// checks; everything the agent sends parses, checks signed with the peer's
// password, answers with the agent's own.
#include <array>
#include <chrono>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/random.hpp"
#include "fuzz/quiet_log.hpp"
#include "media/ice/agent.hpp"
#include "media/ice/stun_message.hpp"
#include "media/ice/stun_writer.hpp"

namespace {

using namespace pelago::ice;

const IceCreds kRemote{"peer", "peerpasswordpeerpassword"};
const SocketAddr kLocalAddr = *SocketAddr::parse("10.0.0.1:5000");
const SocketAddr kRemoteAddr = *SocketAddr::parse("10.0.0.2:6000");

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The datagram's header and attributes written again by our writer, with a
// USERNAME for the agent first on a request, then (when `sign`) signed with
// the password that applies and given a FINGERPRINT.
std::vector<std::uint8_t> rebuilt(std::span<const std::uint8_t> d, const TransactionId& tid, const IceCreds& local,
                                  bool sign) {
    const std::uint16_t type = d.size() >= 2 ? u16(d, 0) & 0x3FFF : 0x0001;
    const std::uint16_t method = (type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2;
    const auto cls = static_cast<StunClass>((type >> 4 & 1) | (type >> 7 & 2));
    StunWriter w(method, cls, tid);
    if (cls == StunClass::Request) w.username(local.ufrag + ":" + kRemote.ufrag);
    for (std::size_t at = kStunHeaderSize; at + 4 <= d.size();) {
        const std::uint16_t t = u16(d, at);
        const std::size_t len = std::min<std::size_t>(u16(d, at + 2), d.size() - at - 4);
        if (t != attr::MessageIntegrity && t != attr::Fingerprint && t != attr::MessageIntegritySha256) {
            w.attribute(t, d.subspan(at + 4, len));
        }
        at += 4 + (len + 3) / 4 * 4;
    }
    if (!sign) return w.finish();
    w.integrity(cls == StunClass::Request ? local.pass : kRemote.pass);
    return w.finish_with_fingerprint();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::vector<std::uint8_t> datagram(data + 1, data + size);

    halvern::base::SeededRandom random(1);
    IceAgent agent({}, random);
    agent.set_controlling((flags & 1) != 0);
    agent.add_local_candidate(*host_candidate(kLocalAddr, "udp"));
    auto now = pelago::Instant{} + std::chrono::hours(1);
    agent.set_remote_credentials(now, kRemote);
    Candidate remote = *host_candidate(kRemoteAddr, "udp");
    remote.ufrag = kRemote.ufrag;
    agent.add_remote_candidate(now, remote);
    agent.handle_timeout(now);
    std::array<std::uint8_t, kIceTransmitBufferSize> out{};
    std::optional<TransactionId> check;
    while (auto t = agent.poll_transmit(now, out)) {
        auto m = parse_stun(t->contents);
        if (!m) std::abort();
        if (m->is_binding_request() && !check) check = m->transaction_id();
    }

    TransactionId tid{};
    if (datagram.size() >= kStunHeaderSize) std::copy_n(datagram.begin() + 8, 12, tid.begin());
    if ((flags & 2) && check) {
        tid = *check;
        if (datagram.size() >= kStunHeaderSize) std::copy(tid.begin(), tid.end(), datagram.begin() + 8);
    }
    if (flags & 4) {
        // Attributes the parser refuses are refused signed or not; what it
        // reads unsigned it reads signed, and the signature checks.
        const bool readable = parse_stun(rebuilt(datagram, tid, agent.local_credentials(), false)).has_value();
        datagram = rebuilt(datagram, tid, agent.local_credentials(), true);
        auto signed_message = parse_stun(datagram);
        if (readable && (!signed_message || !signed_message->has_integrity())) std::abort();
        const bool request = signed_message && signed_message->cls() == StunClass::Request;
        if (signed_message &&
            !signed_message->check_integrity(request ? agent.local_credentials().pass : kRemote.pass)) {
            std::abort();
        }
    }

    auto m = parse_stun(datagram);
    if (!m) {
        (void)m.error().text();
        return 0;
    }
    (void)m->describe();
    (void)m->check_integrity("password");
    agent.handle_packet(now, StunPacket{Protocol::Udp, kRemoteAddr, kLocalAddr, *m});
    static constexpr int kSteps[] = {0, 50, 500, 5000};
    now += std::chrono::milliseconds(kSteps[flags >> 3 & 3]);
    agent.handle_timeout(now);
    while (auto t = agent.poll_transmit(now, out)) {
        auto sent = parse_stun(t->contents);
        if (!sent) std::abort();
        // Checks are signed with the peer's password, answers with ours; an
        // error answer to a request that could not be authenticated goes
        // unsigned.
        const bool request = sent->cls() == StunClass::Request;
        if (request || sent->cls() == StunClass::Success) {
            if (!sent->check_integrity(request ? kRemote.pass : agent.local_credentials().pass)) std::abort();
        } else if (sent->has_integrity() && !sent->check_integrity(agent.local_credentials().pass)) {
            std::abort();
        }
    }
    while (agent.poll_event()) {
    }
    return 0;
}
