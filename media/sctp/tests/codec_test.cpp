/*
 * Checks the packet codec from both sides: chunks built in memory must survive encoding and
 * decoding unchanged, and damaged bytes must be refused with an exact error. The round trip takes
 * its samples from every_chunk() and compares them with same(). The refusal table spoils packets
 * one way at a time and, where the chunk reader is the target, recomputes the checksum through
 * resealed(). Two more tests pin the byte order of the stored checksum and the handling of unknown
 * INIT parameters.
 */
#include "media/sctp/packet.hpp"

#include <gtest/gtest.h>

#include "media/sctp/chunk.hpp"
#include "media/sctp/crc32c.hpp"

namespace pelago::sctp {
namespace {

// Chunks compare by value; DATA compares its payload bytes.
bool same(const Chunk& a, const Chunk& b) {
    // Equal indexes guarantee that b holds the same alternative as a, so the std::get calls below
    // cannot throw.
    if (a.index() != b.index()) return false;
    if (const auto* da = std::get_if<DataChunk>(&a)) {
        const auto& db = std::get<DataChunk>(b);
        return da->tsn == db.tsn && da->stream_id == db.stream_id && da->ssn == db.ssn && da->ppid == db.ppid &&
               da->unordered == db.unordered && da->beginning == db.beginning && da->ending == db.ending &&
               da->immediate == db.immediate &&
               std::equal(da->payload.begin(), da->payload.end(), db.payload.begin(), db.payload.end());
    }
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // std::visit compiles the lambda for each alternative, DATA included, although DATA
            // has already returned above. The constexpr branch keeps == from being instantiated
            // for DataChunk.
            if constexpr (std::is_same_v<T, DataChunk>) {
                return false;
            } else {
                return x == std::get<T>(b);
            }
        },
        a);
}

const std::vector<std::uint8_t> kPayload{1, 2, 3, 4, 5};

std::vector<std::pair<const char*, Chunk>> every_chunk() {
    // The five payload bytes make a chunk of 4 + 12 + 5 = 21 bytes, which needs three bytes of
    // padding, and the TSN sits one below the 32-bit maximum.
    DataChunk d{0xFFFFFFFE, 7, 9, 51, true, true, false, true, kPayload};
    InitChunk init;
    init.initiate_tag = 0xA1B2C3D4;
    init.a_rwnd = 131072;
    init.outbound_streams = 1024;
    init.inbound_streams = 512;
    init.initial_tsn = 99;
    init.forward_tsn_supported = true;
    init.extensions = {192, 130};
    InitChunk ack = init;
    ack.is_ack = true;
    ack.state_cookie = std::vector<std::uint8_t>(70, 0x5A);
    ack.cookie_preservative_ms = 1000;
    ack.unrecognized = {Tlv{param::kUnrecognized, {0xC0, 0x07, 0x00, 0x04}}};
    // Gap blocks are offsets from the cumulative TSN: with 1000 acknowledged, {2, 3} and {5, 9}
    // stand for TSNs 1002 to 1003 and 1005 to 1009. The duplicates are full TSNs.
    SackChunk sack{1000, 65535, {{2, 3}, {5, 9}}, {998, 997}};
    return {
        {"DATA", d},
        {"INIT", init},
        {"INIT ACK", ack},
        {"SACK", sack},
        {"SACK empty", SackChunk{7, 0, {}, {}}},
        {"HEARTBEAT", HeartbeatChunk{false, {9, 8, 7}}},
        {"HEARTBEAT ACK", HeartbeatChunk{true, {9, 8, 7, 6}}},
        {"ABORT", AbortChunk{true, {ErrorCause::text(CauseCode::UserInitiatedAbort, "bye")}}},
        {"SHUTDOWN", ShutdownChunk{0x12345678}},
        {"SHUTDOWN ACK", ShutdownAckChunk{}},
        {"ERROR", ErrorChunk{{ErrorCause::of(CauseCode::InvalidStreamIdentifier, std::vector<std::uint8_t>{0, 9, 0, 0}),
                              ErrorCause::of(CauseCode::NoUserData, std::vector<std::uint8_t>{0, 0, 0, 1})}}},
        {"COOKIE ECHO", CookieEchoChunk{std::vector<std::uint8_t>(33, 0x11)}},
        {"COOKIE ACK", CookieAckChunk{}},
        {"SHUTDOWN COMPLETE", ShutdownCompleteChunk{true}},
        {"FORWARD TSN", ForwardTsnChunk{500, {{1, 4}, {3, 0xFFFF}}}},
        {"RE-CONFIG outgoing + incoming",
         ReconfigChunk{{OutgoingResetRequest{11, 22, 33, {1, 2, 3}}, IncomingResetRequest{12, {4}}}}},
        {"RE-CONFIG response",
         ReconfigChunk{{ReconfigResponse{11, 1, std::nullopt, std::nullopt}}}},
        {"RE-CONFIG response with TSNs", ReconfigChunk{{ReconfigResponse{11, 6, 100, 200}}}},
        {"RE-CONFIG ssn/tsn and add", ReconfigChunk{{SsnTsnResetRequest{5}, AddStreamsRequest{true, 6, 10}}}},
        {"unknown", UnknownChunk{0xC1, 3, {1, 2, 3}}},
    };
}

TEST(Codec, EveryChunkRoundTripsThroughAPacket) {
    for (const auto& [name, chunk] : every_chunk()) {
        SCOPED_TRACE(name);
        CommonHeader h{5000, 5001, 0xDEADBEEF};
        std::vector<Chunk> chunks;
        chunks.push_back(chunk);
        chunks.push_back(CookieAckChunk{});  // a second chunk checks padding
        auto bytes = encode_packet(h, chunks);
        // For the DATA sample this is a 12-byte header, 21 bytes padded to 24, and 4 for COOKIE
        // ACK, 40 in all.
        EXPECT_EQ(bytes.size() % 4, 0u);
        auto p = Packet::decode(bytes);
        ASSERT_TRUE(p) << to_string(p.error());
        EXPECT_EQ(p->header, h);
        ASSERT_EQ(p->chunks.size(), 2u);
        EXPECT_TRUE(same(p->chunks[0], chunk)) << chunk_name(p->chunks[0]);
        // Encoding what was decoded gives the same bytes.
        EXPECT_EQ(encode_packet(p->header, p->chunks), bytes);
    }
}

// A packet whose CRC is made right after the edit, so the chunk reader is
// what refuses it.
std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> b) {
    seal_checksum(b);
    return b;
}

TEST(Codec, MalformedPacketsAreRefusedWithTheReasonAndOffset) {
    std::vector<Chunk> one{ShutdownChunk{1}};
    auto good = encode_packet(CommonHeader{1, 2, 3}, one);  // 12 + 8 bytes
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        CodecError error;
    };
    // Offset 15 is the low byte of the chunk length, as the chunk starts at 12 with type, flags
    // and a two-byte length. SHUTDOWN has length 8, so 3 is less than a chunk header, 4 leaves out
    // its TSN, and 24 runs past the 20-byte packet.
    auto with = [&](std::size_t at, std::uint8_t v) {
        auto b = good;
        b[at] = v;
        return resealed(b);
    };
    // The caller chooses the declared length. With length 16, 12 value bytes hold the fixed fields
    // and no payload; with length 12, 8 value bytes end inside those fields.
    auto data_chunk = [](std::vector<std::uint8_t> value, std::uint16_t length) {
        std::vector<std::uint8_t> b{0, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 3};
        b.push_back(static_cast<std::uint8_t>(length >> 8));
        b.push_back(static_cast<std::uint8_t>(length));
        b.insert(b.end(), value.begin(), value.end());
        return resealed(b);
    };
    // The expected offset is where the fault is reported: 8 for the checksum field, 12 for the
    // first chunk, 16 for the HEARTBEAT's parameter. The bad checksum row flips a bit and is
    // deliberately not resealed.
    std::vector<Row> rows{
        {"short header", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {CodecErrorKind::PacketTooShort, 0}},
        {"bad checksum", [&] { auto b = good; b[11] ^= 1; return b; }(), {CodecErrorKind::BadChecksum, 8}},
        {"chunk length below 4", with(15, 3), {CodecErrorKind::BadChunkLength, 12}},
        {"chunk length past the end", with(15, 24), {CodecErrorKind::BadChunkLength, 12}},
        {"cut chunk header", resealed({0, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 7, 0}), {CodecErrorKind::ChunkTooShort, 12}},
        {"SHUTDOWN of the wrong size", with(15, 4), {CodecErrorKind::BadChunkLength, 12}},
        {"DATA without user data", data_chunk(std::vector<std::uint8_t>(12, 0), 16), {CodecErrorKind::EmptyData, 12}},
        {"DATA cut in its fields", data_chunk(std::vector<std::uint8_t>(8, 0), 12), {CodecErrorKind::ChunkTooShort, 12}},
        {"SACK with more gaps than bytes",
         resealed([] {
             std::vector<Chunk> s{SackChunk{1, 2, {{1, 1}}, {}}};
             auto b = encode_packet(CommonHeader{}, s);
             // The chunk value holds a four-byte TSN, a four-byte window and then the gap count,
             // so value byte 9 is the count's low byte. Two gaps would need a length of 24, but
             // the chunk still says 20.
             b[12 + 4 + 9] = 2;  // two gap blocks announced, one present
             return b;
         }()),
         {CodecErrorKind::BadChunkLength, 12}},
        {"INIT ACK without a cookie",
         resealed([] {
             InitChunk i;
             i.is_ack = true;
             i.initiate_tag = 1;
             i.outbound_streams = i.inbound_streams = 1;
             std::vector<std::uint8_t> b{0, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0};
             be::Appender w(b);
             i.encode(w);
             return b;
         }()),
         {CodecErrorKind::MissingParameter, 12}},
        {"parameter length past its chunk",
         resealed([] {
             std::vector<Chunk> h{HeartbeatChunk{false, {1, 2, 3, 4}}};
             auto b = encode_packet(CommonHeader{}, h);
             // Bytes 4 to 7 of the chunk are the parameter's type and length. A length of 40
             // replaces 8 and reaches beyond the chunk, which has only eight bytes after its
             // header.
             b[12 + 7] = 40;
             return b;
         }()),
         {CodecErrorKind::BadParameterLength, 16}},
        {"FORWARD TSN of odd length",
         resealed({0, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 192, 0, 0, 10, 0, 0, 0, 1, 0, 2, 0, 0}),
         {CodecErrorKind::BadChunkLength, 12}},
        {"RE-CONFIG with an unknown parameter",
         resealed({0, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 130, 0, 0, 12, 0, 99, 0, 8, 0, 0, 0, 1}),
         {CodecErrorKind::BadParameter, 12}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto p = Packet::decode(row.bytes);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), row.error) << to_string(p.error());
    }
}

TEST(Codec, ChecksumIsStoredLeastSignificantByteFirst) {
    std::vector<Chunk> c{CookieAckChunk{}};
    auto b = encode_packet(CommonHeader{5000, 5000, 0}, c);
    std::vector<std::uint8_t> zeroed = b;
    // The CRC is defined over the packet with its checksum field zeroed, so the field must be
    // cleared before recomputing.
    zeroed[8] = zeroed[9] = zeroed[10] = zeroed[11] = 0;
    std::uint32_t crc = crc32c(zeroed);
    EXPECT_EQ(b[8], crc & 0xff);
    EXPECT_EQ(b[11], crc >> 24);
}

// The two highest bits of a parameter type choose the action: the first says whether to go on, the
// second whether to report. Thus 0xC123 starts with 11, 0x8124 with 10 and 0x4125 with 01.
TEST(Codec, UnknownInitParametersFollowTheirHighBits) {
    InitChunk i;
    i.initiate_tag = 1;
    i.outbound_streams = i.inbound_streams = 1;
    std::vector<std::uint8_t> value;
    be::Appender w(value);
    w.u32(1);
    w.u32(1000);
    w.u16(1);
    w.u16(1);
    w.u32(5);
    encode_tlv(w, 0xC123, std::vector<std::uint8_t>{1});  // skip and report
    encode_tlv(w, 0x8124, {});                            // skip silently
    encode_tlv(w, 0x4125, {});                            // stop here, report
    encode_tlv(w, param::kForwardTsnSupported, {});       // not read any more
    auto init = decode_init(false, value, 0);
    ASSERT_TRUE(init);
    ASSERT_EQ(init->to_report.size(), 2u);
    EXPECT_EQ(init->to_report[0].type, 0xC123);
    EXPECT_EQ(init->to_report[1].type, 0x4125);
    // This parameter is a supported one, so a false flag proves that reading ended at 0x4125.
    EXPECT_FALSE(init->forward_tsn_supported);
}

}  // namespace
}  // namespace pelago::sctp
