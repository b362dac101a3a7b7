// SCTP packets from outside: the packet reader, then an established
// association (started with SNAP, so the fuzzer needs no handshake) and a
// bare endpoint fed the same bytes as datagrams at non-decreasing instants.
//
// Input: a sequence of records, each a one-byte time step in milliseconds, a
// two-byte length and that many packet bytes. The verification tag and the
// checksum are set right before a packet goes to the association, so the
// fuzzer reaches the chunk handlers instead of the tag check.
//
// Properties: a packet that decodes encodes back to its own bytes, chunk by
// chunk (a chunk with parameters or causes, or that keeps only what is used
// of it, back to the same chunk); the association never delivers more bytes on a
// stream than the distinct TSNs it was sent carried (a TSN delivered twice
// would), and its buffered amounts stay within what was written.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <type_traits>
#include <span>
#include <vector>

#include "fuzz/quiet_log.hpp"

#include "media/sctp/endpoint.hpp"
#include "media/sctp/packet.hpp"
#include "media/sctp/snap.hpp"

namespace sctp = pelago::sctp;

namespace {

// The bytes of each chunk of the packet, padded with zeros to four bytes
// (the padding a receiver ignores, and which the last chunk may lack).
std::vector<std::vector<std::uint8_t>> chunk_bytes(std::span<const std::uint8_t> bytes) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t at = sctp::kCommonHeaderSize; at + 4 <= bytes.size();) {
        const std::size_t len = std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
        if (len < 4 || len > bytes.size() - at) break;
        auto& chunk = out.emplace_back(bytes.begin() + at, bytes.begin() + at + len);
        chunk.resize((len + 3) / 4 * 4, 0);
        at += (len + 3) / 4 * 4;
    }
    return out;
}

// Chunks whose fields are all of their bytes; the others hold parameters or
// causes whose own padding is not kept, or keep only what is used of them.
bool kept_whole(const sctp::Chunk& c) {
    return std::holds_alternative<sctp::DataChunk>(c) || std::holds_alternative<sctp::SackChunk>(c) ||
           std::holds_alternative<sctp::ForwardTsnChunk>(c) || std::holds_alternative<sctp::ShutdownChunk>(c) ||
           std::holds_alternative<sctp::ShutdownAckChunk>(c) || std::holds_alternative<sctp::CookieEchoChunk>(c) ||
           std::holds_alternative<sctp::CookieAckChunk>(c) ||
           std::holds_alternative<sctp::ShutdownCompleteChunk>(c) || std::holds_alternative<sctp::UnknownChunk>(c);
}

// Every chunk read writes back: a chunk kept whole into the bytes it was
// read from (flag bits its type does not define aside), any other into
// bytes that read back to the same chunk (INIT and INIT ACK but for the
// parameters to report, which are answered, not written back).
void check_reader(std::span<const std::uint8_t> bytes) {
    auto p = sctp::Packet::decode(bytes, /*check_crc=*/false);
    if (!p) return;
    const auto pieces = chunk_bytes(bytes);
    if (pieces.size() < p->chunks.size()) std::abort();
    for (std::size_t i = 0; i < p->chunks.size(); ++i) {
        const sctp::Chunk& chunk = p->chunks[i];
        const auto again = sctp::encode_packet(p->header, std::span(&chunk, 1));
        if (kept_whole(chunk)) {
            std::vector<std::uint8_t> written(again.begin() + sctp::kCommonHeaderSize, again.end());
            std::vector<std::uint8_t> read = pieces[i];
            if (written.size() < 2 || (written[1] & ~read[1]) != 0) std::abort();
            written[1] = read[1] = 0;
            if (written != read) std::abort();
            continue;
        }
        auto q = sctp::Packet::decode(again);
        if (!q || q->chunks.size() != 1 || q->chunks[0].index() != chunk.index()) std::abort();
        const bool same = std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, sctp::DataChunk>) {
                    return true;  // kept whole, checked above
                } else {
                    T expected = x;
                    if constexpr (std::is_same_v<T, sctp::InitChunk>) expected.to_report.clear();
                    return std::get<T>(q->chunks[0]) == expected;
                }
            },
            chunk);
        if (!same) std::abort();
    }
    auto whole = sctp::encode_packet(p->header, p->chunks);
    auto q = sctp::Packet::decode(whole);
    if (!q || q->chunks.size() != p->chunks.size()) std::abort();
}

// The payload bytes of each TSN sent on each stream (the largest, should a
// TSN come twice with other bytes).
using SentTsns = std::map<std::uint16_t, std::map<std::uint32_t, std::size_t>>;

void note_data(std::span<const std::uint8_t> packet, SentTsns& sent) {
    auto p = sctp::Packet::decode(packet);
    if (!p) return;
    for (const auto& chunk : p->chunks) {
        if (const auto* d = std::get_if<sctp::DataChunk>(&chunk)) {
            auto& bytes = sent[d->stream_id][d->tsn];
            bytes = std::max(bytes, d->payload.size());
        }
    }
}

std::size_t sent_bytes(const SentTsns& sent, std::uint16_t stream) {
    auto it = sent.find(stream);
    if (it == sent.end()) return 0;
    std::size_t n = 0;
    for (const auto& [tsn, bytes] : it->second) n += bytes;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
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
    constexpr std::size_t kWritten = 3000;
    (void)association.write(now, 1, 51, std::vector<std::uint8_t>(kWritten, 7));
    std::array<std::uint8_t, 2048> out;
    while (association.poll_transmit(now, out)) {
    }
    SentTsns sent;
    std::map<std::uint16_t, std::size_t> delivered;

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
            note_data(packet, sent);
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
                    delivered[r->id] += (*m)->data.size();
                    if (delivered[r->id] > sent_bytes(sent, r->id)) std::abort();
                }
            }
        }
        const std::size_t total = association.total_buffered_amount();
        auto on_stream = association.buffered_amount(1);
        if (total > kWritten || (on_stream && *on_stream > total)) std::abort();
    }
    return 0;
}
