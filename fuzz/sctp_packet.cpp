// SCTP packets from outside: the packet reader, then an established
// association (started with SNAP, so the fuzzer needs no handshake) and a
// bare endpoint fed the same bytes as datagrams at non-decreasing instants.
//
// Input: a sequence of records, each a one-byte time step in milliseconds, a
// two-byte length and that many packet bytes. The verification tag and the
// checksum are set right before a packet goes to the association, so the
// fuzzer reaches the chunk handlers instead of the tag check.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/sctp/endpoint.hpp"
#include "media/sctp/packet.hpp"
#include "media/sctp/snap.hpp"

namespace sctp = pelago::sctp;

namespace {

void check_reader(std::span<const std::uint8_t> bytes) {
    auto p = sctp::Packet::decode(bytes, /*check_crc=*/false);
    if (!p) return;
    // What was read writes back into bytes that read the same.
    auto again = sctp::encode_packet(p->header, p->chunks);
    auto q = sctp::Packet::decode(again);
    if (!q || q->chunks.size() != p->chunks.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    check_reader(input);

    halvern::base::SeededRandom random(1);
    sctp::TransportConfig a_config;
    sctp::TransportConfig b_config;
    auto a_init = *sctp::build_snap_init(a_config, random);
    auto b_init = *sctp::build_snap_init(b_config, random);
    // Both initial TSNs 0, so that small TSNs in the input land in the
    // window (the INIT's Initial TSN is at bytes 16 to 19).
    std::fill(a_init.begin() + 16, a_init.begin() + 20, 0);
    std::fill(b_init.begin() + 16, b_init.begin() + 20, 0);
    a_config.snap_local_init = a_init;
    a_config.snap_remote_init = b_init;
    auto endpoint = sctp::Endpoint::make(a_config, random);
    auto bare = sctp::Endpoint::make(sctp::TransportConfig{}, random);
    pelago::Instant now = pelago::Instant{} + std::chrono::hours(1);
    auto made = endpoint->connect(a_config, sctp::RemoteAddress{1}, now);
    auto& association = *made->association;
    (void)association.write(now, 1, 51, std::vector<std::uint8_t>(3000, 7));
    std::array<std::uint8_t, 2048> out;
    while (association.poll_transmit(now, out)) {
    }

    std::size_t pos = 0;
    while (pos + 3 <= size) {
        now += std::chrono::milliseconds(data[pos]);
        std::size_t len = (std::size_t{data[pos + 1]} << 8) | data[pos + 2];
        pos += 3;
        len = std::min(len, size - pos);
        std::vector<std::uint8_t> packet(data + pos, data + pos + len);
        pos += len;

        (void)bare->handle_datagram(now, sctp::RemoteAddress{2}, packet);
        while (bare->poll_transmit(now, out)) {
        }
        if (packet.size() >= sctp::kCommonHeaderSize) {
            std::uint32_t tag = association.local_tag();
            packet[4] = static_cast<std::uint8_t>(tag >> 24);
            packet[5] = static_cast<std::uint8_t>(tag >> 16);
            packet[6] = static_cast<std::uint8_t>(tag >> 8);
            packet[7] = static_cast<std::uint8_t>(tag);
            sctp::seal_checksum(packet);
        }
        if (auto e = endpoint->handle_datagram(now, sctp::RemoteAddress{1}, packet)) {
            if (auto* f = std::get_if<sctp::Endpoint::ForAssociation>(&*e)) {
                association.handle_packet(now, std::move(f->packet));
            }
        }
        association.handle_timeout(now);
        while (association.poll_transmit(now, out)) {
        }
        while (auto ev = association.poll_event()) {
            if (auto* r = std::get_if<sctp::event::StreamReadable>(&*ev)) {
                while (true) {
                    auto m = association.read(r->id);
                    if (!m || !*m) break;
                }
            }
        }
    }
    return 0;
}
