// Every RTCP kind: bytes -> value -> the same bytes, then the readers' edge
// cases and refusals.

#include <gtest/gtest.h>

#include <cmath>

#include "media/rtcp/rtcp.hpp"
#include "media/rtcp/tests/test_support.hpp"

namespace pelago::rtcp {
namespace {

using testing::hex;

// A time in 2020 with half a second, exact through the double-precision
// conversions.
constexpr std::uint64_t kNtp = 0xE1B8E344'80000000;
// NTP counts from 1900 and WallTime from 1970; the low half 0x80000000 is the half second. The
// rows below carry these same eight bytes.
const WallTime kWall = ntp_to_system_time(kNtp);

// The values follow the field order of `ReceptionReport`. The first entry fills each field with
// something other than zero, so swapped fields would show; the second is nearly all zero.
ReportList<ReceptionReport> two_reports() {
    return {{0x0A0B0C0D, 12, 0x00FFFE, 0x0001'0203, 40, 0x11223344, 0x10000},
            {0x01010101, 0, 0, 7, 0, 0, 0}};
}

// Builds the body through the Box, since `Descriptions` cannot be listed directly from its chunks.
Descriptions sdes_of(std::initializer_list<Sdes> chunks) {
    Descriptions d;
    for (const auto& c : chunks) d.reports->push(c);
    return d;
}

// One packet in both forms. The bytes must be exactly what the writer produces, padding included,
// because the test compares in both directions.
struct Row {
    const char* name;
    std::string bytes;
    Rtcp value;
};

// The first word of a row holds version, padding bit and count, then the type, then the length in
// words less one. In 81c8000c, 0x81 is version 2 with count 1, 0xc8 is type 200, and 12 stands for
// 13 words, which is 7 + 6 for one report block.
std::vector<Row> rows() {
    // In the padded TWCC row, chunk 2002 is a run of 2 small deltas, 0005 a run of 5 not received,
    // and aa00 a bit vector whose first 7 bits hold 3 received: 14 statuses and 2 + 3 = 5 deltas.
    // In the REMB row, 0bd090 is exponent 2 and mantissa 250000, so 250000 x 4 = 1000000.
    return {
        {"SR with one block",
         "81c8000c 00000001 e1b8e344 80000000 00015f90 00000010 00000800"
         "0a0b0c0d 0c00fffe 00010203 00000028 11223344 00010000",
         SenderReport{{1, kWall, MediaTime(90000, 1), 16, 2048},
                      {{0x0A0B0C0D, 12, 0x00FFFE, 0x0001'0203, 40, 0x11223344, 0x10000}}}},
        {"RR with two blocks",
         "82c9000d 00000009 0a0b0c0d 0c00fffe 00010203 00000028 11223344 00010000"
         "01010101 00000000 00000007 00000000 00000000 00000000",
         ReceiverReport{9, two_reports()}},
        {"RR without blocks", "80c90001 00000009", ReceiverReport{9, {}}},
        {"XR with RRTR and DLRR",
         "80cf000b 00000005 04000002 e1b8e344 80000000 05000006 00000001 00000002 00000003 00000004 00000005"
         "00000006",
         ExtendedReport{5, {Rrtr{kWall}, Dlrr{{{1, 2, 3}, {4, 5, 6}}}}}},
        {"SDES with two chunks",
         // chunk 1: CNAME "abc" + END = 4 + 5 + 1 -> 12 bytes; chunk 2: CNAME "ab", NAME "x" -> 4 + 4 + 3 + 1 -> 12.
         "82ca0006 00000011 01036162 63000000 00000022 01026162 02017800",
         sdes_of({Sdes{0x11, {{SdesType::CNAME, "abc"}}},
                  Sdes{0x22, {{SdesType::CNAME, "ab"}, {SdesType::NAME, "x"}}}})},
        {"BYE with two SSRCs", "82cb0002 00000001 00000002", Goodbye{{1, 2}}},
        {"NACK with two entries", "81cd0004 00000001 00000002 00640005 01000000",
         Nack{1, 2, {{100, 5}, {256, 0}}}},
        {"PLI", "81ce0002 00000001 00000002", Pli{1, 2}},
        {"FIR carries its first entry's SSRC as media SSRC",
         "84ce0006 00000001 00000007 00000007 03000000 00000009 04000000", Fir{1, {{7, 3}, {9, 4}}}},
        {"TWCC padded to a word",
         // 3 chunks and 5 small deltas: 11 bytes, one pad octet holding 1.
         "afcd0007 00000001 00000002 000a000e 00000105 2002 0005 aa00 04 08 0c 10 14 01",
         Twcc{1, 2, 10, 14, 1, 5,
              {PacketChunk{0x2002}, PacketChunk{0x0005}, PacketChunk{0xAA00}},
              {{DeltaSize::Small, 4}, {DeltaSize::Small, 8}, {DeltaSize::Small, 12}, {DeltaSize::Small, 16},
               {DeltaSize::Small, 20}}}},
        {"TWCC with a large negative delta and no padding",
         "8fcd0005 00000001 00000002 ffff0002 ffffff00 e000 fffe",
         Twcc{1, 2, 0xFFFF, 2, 0xFFFFFF, 0, {PacketChunk{0xE000}}, {{DeltaSize::Large, -2}}}},
        {"TWCC mixing small and large deltas",
         "afcd0006 00000001 00000002 00050003 00000007 d900 01 fffe 02 00 02",
         Twcc{1, 2, 5, 3, 0, 7, {PacketChunk{0xD900}},
              {{DeltaSize::Small, 1}, {DeltaSize::Large, -2}, {DeltaSize::Small, 2}}}},
        {"REMB of 1 Mbit/s", "8fce0006 00000001 00000000 52454d42 020bd090 0000000b 0000000c",
         Remb{1, 0, 1'000'000.0f, {11, 12}}},
        {"application-layer feedback",
         "8fce0004 00000001 00000002 01020304 05060708",
         AppSpecificFeedback{1, 2, std::make_shared<const std::vector<std::uint8_t>>(
                                        std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})}},
        // A payload off the word boundary keeps its length through the padding.
        {"application-layer feedback of 5 bytes, padded",
         "afce0004 00000001 00000002 09090909 09000003",
         AppSpecificFeedback{1, 2, std::make_shared<const std::vector<std::uint8_t>>(
                                        std::vector<std::uint8_t>{9, 9, 9, 9, 9})}},
        {"application-layer feedback of 17 bytes, padded",
         "afce0007 00000001 00000002 00010203 04050607 08090a0b 0c0d0e0f 10000003",
         AppSpecificFeedback{1, 2, std::make_shared<const std::vector<std::uint8_t>>(
                                        std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                                  14, 15, 16})}},
        {"application-layer feedback of 2 bytes, padded",
         "afce0003 00000001 00000002 abcd0002",
         AppSpecificFeedback{1, 2, std::make_shared<const std::vector<std::uint8_t>>(
                                        std::vector<std::uint8_t>{0xAB, 0xCD})}},
    };
}

// The compound reader cuts the padding before the body is read.
std::vector<std::uint8_t> cut_padding(std::vector<std::uint8_t> packet) {
    // Bit 0x20 of the first octet says that padding is present, and the last octet counts it,
    // itself included. The row with a 5-byte payload ends in 03, so 20 bytes become 17: 4 of
    // header, 8 of SSRCs and 5 of payload.
    if (packet[0] & 0x20) packet.resize(packet.size() - packet.back());
    return packet;
}

// Checks reader, size function and writer against the same row, so an error that reader and writer
// share still fails against the fixed bytes.
TEST(RtcpFormats, BytesToValueToBytes) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        const auto bytes = hex(row.bytes);
        const auto read = read_rtcp(cut_padding(bytes));
        // Must stop the test here on failure, as the next line dereferences the result.
        ASSERT_TRUE(read) << rtcp_error_text(read.error());
        EXPECT_EQ(*read, row.value) << to_string(*read) << "\n" << to_string(row.value);
        EXPECT_EQ(4 * rtcp_length_words(row.value), bytes.size());
        // The buffer is 8 bytes larger than needed, so the returned length has to come from the
        // packet and not from the buffer.
        std::vector<std::uint8_t> out(bytes.size() + 8, 0xEE);
        EXPECT_EQ(write_to(row.value, out), bytes.size());
        out.resize(bytes.size());
        EXPECT_EQ(out, bytes);
    }
}

TEST(RtcpFormats, Failures) {
    // The bytes go to `read_rtcp` uncut and the exact error code is expected, not just a failure.
    struct Case {
        const char* name;
        std::string bytes;
        RtcpParseError error;
    };
    // Many cases end just short of what their reader needs. With 100 statuses claimed, the TWCC
    // chunk 200a covers only 10. In the last SDES case the item takes 5 bytes, so END and padding
    // need 3 more to fill the word, and only 2 are there. The lone-byte case leaves one octet
    // after the item, and it is 1 instead of 0.
    const Case cases[] = {
        {"3 bytes", "80c900", RtcpParseError::HeaderTooShort},
        {"version 1", "40c90001", RtcpParseError::VersionNot2},
        {"version 3", "c0c90001", RtcpParseError::VersionNot2},
        {"type 195", "80c30001", RtcpParseError::UnknownRtcpType},
        {"type 208", "80d00001", RtcpParseError::UnknownRtcpType},
        {"205 format 3", "83cd0001", RtcpParseError::UnknownTransportType},
        {"206 format 5", "85ce0001", RtcpParseError::UnknownPayloadType},
        {"206 format 0", "80ce0001", RtcpParseError::UnknownPayloadType},
        {"SR body of 20", "80c80005 00000001 00000000 00000000 00000000 00000000", RtcpParseError::SenderInfoTooShort},
        {"RR without sender SSRC", "80c90000", RtcpParseError::ReceiverReportTooShort},
        {"BYE empty", "81cb0000", RtcpParseError::GoodbyeTooShort},
        {"BYE count 2, one SSRC", "82cb0001 00000001", RtcpParseError::GoodbyeCountTooShort},
        {"APP", "80cc0002 00000001 61626364", RtcpParseError::IgnoredApplicationDefined},
        {"NACK body of 8", "81cd0002 00000001 00000002", RtcpParseError::NackTooShort},
        {"TWCC body of 12", "8fcd0003 00000001 00000002 00000001", RtcpParseError::TwccTooShort},
        {"TWCC count beyond its chunks", "8fcd0005 00000001 00000002 00000064 00000000 200a",
         RtcpParseError::TwccChunkTooShort},
        {"TWCC small deltas missing", "8fcd0005 00000001 00000002 00000003 00000000 2003 01",
         RtcpParseError::TwccSmallDeltasTooShort},
        {"TWCC large delta cut", "8fcd0005 00000001 00000002 00000001 00000000 4001 01",
         RtcpParseError::TwccLargeDeltasTooShort},
        {"PLI body of 4", "81ce0001 00000001", RtcpParseError::PliTooShort},
        {"SLI", "82ce0002 00000001 00000002", RtcpParseError::IgnoredSli},
        {"RPSI", "83ce0002 00000001 00000002", RtcpParseError::IgnoredRpsi},
        {"FIR body of 8", "84ce0002 00000001 00000002", RtcpParseError::FirTooShort},
        {"application layer of 4 bytes", "8fce0001 00000001", RtcpParseError::IgnoredApplicationLayer},
        {"XR empty", "80cf0000", RtcpParseError::ExtendedReportTooShort},
        {"SDES value past the end", "81ca0002 00000001 01056162", RtcpParseError::SdesValueTooShort},
        {"SDES without END", "81ca0002 00000001 01026162", RtcpParseError::SdesItemHeaderTooShort},
        {"SDES lone byte that is no END", "81ca0002 00000001 01016101", RtcpParseError::SdesItemHeaderTooShort},
        {"SDES END without its padding", "81ca0002 00000001 01036162 630000",
         RtcpParseError::SdesPaddingTooShort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = hex(c.bytes);
        const auto r = read_rtcp(bytes);
        // Has to be fatal: calling `error()` on a result that holds a value is undefined.
        ASSERT_FALSE(r) << to_string(*r);
        EXPECT_EQ(r.error(), c.error) << rtcp_error_text(r.error());
    }
    // The texts are compared letter for letter, so any change to their wording or spelling fails
    // here.
    EXPECT_EQ(rtcp_error_text(RtcpParseError::UnknownTransportType), "Uknown TransportType");
    EXPECT_EQ(rtcp_error_text(RtcpParseError::UnknownPayloadType), "Uknown PayloadType");
}

TEST(RtcpFormats, ReportCountsComeFromTheLength) {
    // Makes a sender report whose count field and real number of blocks can differ. The fixed part
    // is 28 bytes, 4 of header and 24 of sender info, and the filler blocks are all 0x01.
    auto sr = [](std::size_t blocks, std::uint8_t count) {
        std::vector<std::uint8_t> p = hex("80c80000 00000001 e1b8e344 80000000 00000000 00000000 00000000");
        // Version 2 with the padding bit clear; `count` must stay below 32 or it would spill into
        // those bits.
        p[0] = static_cast<std::uint8_t>(0x80 | count);
        p.resize(p.size() + 24 * blocks, 0x01);
        return p;
    };
    // Gives 999 for a refused packet, a number no list can reach, so a refusal is not mistaken for
    // an empty list.
    auto reports_of = [](const std::vector<std::uint8_t>& p) -> std::size_t {
        const auto r = read_rtcp(p);
        if (!r) return 999;
        if (const auto* s = std::get_if<SenderReport>(&*r)) return s->reports.size();
        return std::get<ReceiverReport>(*r).reports.size();
    };
    EXPECT_EQ(reports_of(sr(5, 3)), 5u) << "count field 3, five blocks by length";
    auto short_sr = sr(1, 1);
    short_sr.pop_back();  // a 47-byte body
    // One byte short of 24 + 24, so the partial block is dropped and the report itself is still
    // accepted.
    EXPECT_EQ(reports_of(short_sr), 0u);

    std::vector<std::uint8_t> rr = hex("9fc90000 00000001");
    // The length field stays 0 although 40 blocks follow: the reader goes by the span it is given.
    rr.resize(rr.size() + 24 * 40, 0x02);
    EXPECT_EQ(reports_of(rr), 31u) << "the first 31 of 40";

    const auto nack = [] {
        std::vector<std::uint8_t> p = hex("81cd0000 00000001 00000002");
        p.resize(p.size() + 4 * 40, 0x03);
        return p;
    }();
    // The same limit for NACK, with 40 entries of 4 bytes after the two SSRCs.
    EXPECT_EQ(std::get<Nack>(*read_rtcp(nack)).reports.size(), 31u);

    // BYE is the exception, since its number of SSRCs comes from the header's count. The SSRC
    // present in the body is therefore not read.
    const auto bye0 = read_rtcp(hex("80cb0001 00000001"));
    ASSERT_TRUE(bye0);
    EXPECT_TRUE(std::get<Goodbye>(*bye0).reports.empty()) << "count 0 with a 4-byte body";
    EXPECT_EQ(std::get<Goodbye>(*read_rtcp(hex("81cb0003 00000001 03616263 00000000"))).reports.size(), 1u)
        << "a reason after the SSRCs is not read";
}

TEST(RtcpFormats, ApplicationLayerFeedback) {
    // Count 1, exponent 0 and mantissa 0: a zero bitrate is a valid REMB and is not passed on to
    // the general reader.
    const auto zero = read_rtcp(hex("8fce0005 00000001 00000000 52454d42 01000000 0000000b"));
    ASSERT_TRUE(zero);
    EXPECT_EQ(std::get<Remb>(*zero).bitrate, 0.0f) << "mantissa 0";

    // Differs from the packet above only in its media SSRC. The refused REMB comes back as raw
    // feedback, with the "REMB" mark still at the front of the payload.
    const auto not_remb = read_rtcp(hex("8fce0005 00000001 00000005 52454d42 01000000 0000000b"));
    ASSERT_TRUE(not_remb);
    const auto& app = std::get<AppSpecificFeedback>(*not_remb);
    EXPECT_EQ(app.media_ssrc, 5u);
    EXPECT_EQ(*app.payload, hex("52454d42 01000000 0000000b")) << "media SSRC 5 is no REMB";

    // The count octet 0a asks for 40 bytes of SSRCs where 4 are left, so the REMB reader declines.
    const auto lying = read_rtcp(hex("8fce0005 00000001 00000000 52454d42 0a000000 0000000b"));
    ASSERT_TRUE(lying);
    EXPECT_TRUE(std::holds_alternative<AppSpecificFeedback>(*lying)) << "ten SSRCs claimed, one there";
}

TEST(RtcpFormats, RembEncoding) {
    struct Case {
        float bitrate;
        std::string exp_mantissa;  // bytes 17-19 of the packet
    };
    // The three bytes are a 6-bit exponent and an 18-bit mantissa. 262143 is the largest mantissa,
    // so it still goes out with exponent 0, while 262144 must be halved once to 131072, giving
    // 060000. Negative values and NaN go out as zero, and infinity as the largest value the field
    // can hold.
    const Case cases[] = {
        {1'000'000.0f, "0bd090"},  // exponent 2, mantissa 250000
        {262143.0f, "03ffff"},
        {262144.0f, "060000"},     // exponent 1, mantissa 131072
        {0.0f, "000000"},
        {-5.0f, "000000"},
        {NAN, "000000"},
        {INFINITY, "ffffff"},      // 262143 x 2^63
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitrate);
        // Without SSRCs a REMB takes 5 words, 20 bytes.
        std::vector<std::uint8_t> out(20);
        ASSERT_EQ(write_to(Remb{1, 0, c.bitrate, {}}, out), 20u);
        // The leading 00 is byte 16, the number of SSRCs.
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 16, out.end()), hex("00" + c.exp_mantissa));
    }
}

TEST(RtcpFormats, ReaderEdgeCases) {
    // An RRTR block followed by a block of type 6: only the RRTR is kept.
    const auto xr = read_rtcp(hex("80cf0006 00000005 04000002 e1b8e344 80000000 06000001 00000000"));
    ASSERT_TRUE(xr);
    // The unknown block neither fails the packet nor leaves an entry behind.
    EXPECT_EQ(std::get<ExtendedReport>(*xr), (ExtendedReport{5, {Rrtr{kWall}}}));

    // A DLRR claiming 3 items with only one there, and one with length 2.
    const auto dlrr = read_rtcp(hex("80cf0005 00000005 05000009 00000001 00000002 00000003"));
    ASSERT_TRUE(dlrr);
    // Length 9 words means three items of 3 words each, but only the item whose bytes are present
    // is kept.
    EXPECT_EQ(std::get<ExtendedReport>(*dlrr), (ExtendedReport{5, {Dlrr{{{1, 2, 3}}}}}));
    const auto dlrr2 = read_rtcp(hex("80cf0002 00000005 05000002"));
    // Two words cannot hold a 3-word item, so the block is kept with an empty list.
    EXPECT_EQ(std::get<ExtendedReport>(*dlrr2), (ExtendedReport{5, {Dlrr{}}}));

    // SDES: bad UTF-8 is dropped, an unknown code kept as Unknown, a lone END
    // byte at the very end closes the items.
    const auto sdes = read_rtcp(hex("81ca0004 00000001 0102ff41 01024142 09015800"));
    ASSERT_TRUE(sdes);
    const auto& chunk = (*std::get<Descriptions>(*sdes).reports)[0];
    // The wire has three items: ff41 is no valid UTF-8 and is dropped, "AB" stays, and code 9 with
    // "X" becomes Unknown. The chunk's last octet is the END.
    ASSERT_EQ(chunk.values.size(), 2u);
    EXPECT_EQ(chunk.values[0], (SdesItem{SdesType::CNAME, "AB"}));
    EXPECT_EQ(chunk.values[1], (SdesItem{SdesType::Unknown, "X"}));

    // An Unknown item goes back out with code 14.
    std::vector<std::uint8_t> out(4 * rtcp_length_words(*sdes));
    write_to(*sdes, out);
    // One word shorter than what was read, because the dropped item is gone: 4 + 4 + 3 + 1 bytes
    // make a chunk of 3 words. Code 9 is not restored, so this packet does not round-trip.
    EXPECT_EQ(out, hex("81ca0003 00000001 01024142 0e015800"));
}

TEST(RtcpFormats, EmptyAndAppend) {
    EXPECT_TRUE(rtcp_is_empty(ReceiverReport{1, {}}));
    EXPECT_TRUE(rtcp_is_empty(Descriptions{}));
    EXPECT_TRUE(rtcp_is_empty(Goodbye{}));
    EXPECT_TRUE(rtcp_is_empty(ExtendedReport{}));
    EXPECT_TRUE(rtcp_is_empty(Nack{}));
    EXPECT_TRUE(rtcp_is_empty(Fir{}));
    // A sender report without blocks still carries its sender info, so it counts as worth sending.
    EXPECT_FALSE(rtcp_is_empty(SenderReport{}));
    EXPECT_FALSE(rtcp_is_empty(Pli{}));
    EXPECT_FALSE(rtcp_is_empty(Twcc{}));
    EXPECT_FALSE(rtcp_is_empty(Remb{}));
    // An entry with all fields zero is still an entry; emptiness depends on the length alone.
    EXPECT_FALSE(rtcp_is_empty(ReceiverReport{1, {{}}}));

    ReportList<ReceptionReport> target;
    ReportList<ReceptionReport> source;
    // The target starts with SSRCs 0 to 2 and the source with 10 to 39, so an SSRC tells where an
    // entry came from and in what order.
    for (std::uint32_t i = 0; i < 3; ++i) target.push({i});
    for (std::uint32_t i = 10; i < 40; ++i) source.push({i});
    // Five reports cost 30 words and the remaining 5 do not cover a sixth. SSRCs 10 to 14 move,
    // which puts 14 at index 7 of the target.
    EXPECT_EQ(append_within_budget(target, source, 6 * 5 + 5), 5u) << "35 words hold 5 reports";
    EXPECT_EQ(target.size(), 8u);
    EXPECT_EQ(target[7].ssrc, 14u);
    EXPECT_EQ(source.size(), 25u);
    EXPECT_EQ(source[0].ssrc, 15u) << "the rest closes up";
    // Here the room is the limit, not the budget: 31 - 8 = 23 entries move, and 38 and 39 stay
    // behind.
    EXPECT_EQ(append_within_budget(target, source, 1000), 23u) << "until the target holds 31";
    EXPECT_TRUE(target.is_full());
    EXPECT_EQ(source.size(), 2u);
    EXPECT_EQ(source[1].ssrc, 39u);

    ReportList<FirEntry> firs{{1, 0}};
    ReportList<FirEntry> more{{2, 0}, {3, 0}};
    // One entry leaves 1 word of the 3, too little for the second.
    EXPECT_EQ(append_within_budget(firs, more, 3), 1u) << "a FIR entry costs 2 words";
}

TEST(Ntp, Conversions) {
    EXPECT_EQ(ntp_to_system_time(0), WallTime{}) << "before 1970";
    // 2208988800 is the number of seconds from 1900 to 1970, so this NTP time is exactly the Unix
    // epoch.
    EXPECT_EQ(ntp_to_system_time(std::uint64_t{2208988800} << 32), WallTime{});
    // Times before 1970 become 0 in both directions instead of wrapping to a huge value.
    EXPECT_EQ(system_time_to_ntp(WallTime{} - std::chrono::seconds(1)), 0u);
    EXPECT_EQ(system_time_to_ntp(WallTime{} + std::chrono::milliseconds(500)), (std::uint64_t{2208988800} << 32) | 0x80000000);
    EXPECT_EQ(system_time_to_ntp(kWall), kNtp);
    // Drops the top and bottom 16 bits, leaving the low half of the seconds and the high half of
    // the fraction, the form used in `last_sr_time`.
    EXPECT_EQ(ntp_middle32(0x1122334455667788), 0x33445566u);
    EXPECT_EQ(system_time_to_ntp(WallTime::max()), UINT64_MAX) << "past 2036 saturates";
    // 4294967295 - 2208988800 = 2085978495 seconds; the fraction, just below one second, rounds up
    // to the next whole one in nanoseconds.
    EXPECT_EQ(ntp_to_system_time(UINT64_MAX).time_since_epoch(), std::chrono::nanoseconds(2'085'978'496'000'000'000));
}

// Timestamps of 2025 and 2026 (NTP seconds 0xEB0D0000 onwards), with the low
// 16 bits at and around the block edges where a carry would change the
// middle 32 bits.
TEST(Ntp, RoundTripsKeepTheNanosecondAndTheMiddleBits) {
    std::vector<std::uint64_t> samples;
    // A fixed seed makes each run test the same samples, so a failing value can be reproduced. The
    // unsigned arithmetic below wraps by definition.
    std::uint64_t state = 0x9E3779B97F4A7C15;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005 + 1442695040888963407;
        // The top 24 bits of the state choose the seconds and the 32 bits below them the fraction,
        // so the two do not share bits. The sum is formed before the shift, which places it in the
        // upper half.
        const std::uint64_t x = (std::uint64_t{0xEB0D0000} + (state >> 40) % (2 * 31'622'400)) << 32 | (state >> 8 & 0xFFFFFFFF);
        for (std::uint64_t low : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{0xFFFE},
                                  std::uint64_t{0xFFFF}}) {
            // Replaces the low 16 bits, which lie just below the middle 32. From 0xFFFF a rounding
            // error of one unit upwards would carry into them, and from 0 one downwards would
            // borrow.
            samples.push_back((x & ~std::uint64_t{0xFFFF}) | low);
        }
        samples.push_back(x);
    }
    for (std::uint64_t x : samples) {
        const WallTime read = ntp_to_system_time(x);
        const std::uint64_t written = system_time_to_ntp(read);
        // A peer echoes these middle bits in its reports, so a carry into them would keep the echo
        // from matching the report it answers.
        ASSERT_EQ(ntp_middle32(written), ntp_middle32(x)) << std::hex << x;
        // The larger value comes first because an unsigned difference would wrap below zero. One
        // nanosecond is about 4.29 units of 2^-32 s, so passing through whole nanoseconds can move
        // the value by a few units.
        ASSERT_LE(written > x ? written - x : x - written, 4u) << std::hex << x;
        // A nanosecond wall time goes out and back exactly, and so does a
        // timestamp our own writer made.
        ASSERT_EQ(ntp_to_system_time(written), read) << std::hex << x;
        // After one pass the value is stable: further conversions do not make it drift.
        ASSERT_EQ(system_time_to_ntp(ntp_to_system_time(written)), written) << std::hex << x;
    }
}

}  // namespace
}  // namespace pelago::rtcp
