// The written forms checked by an independent dissector: every kind is
// written by us into its own UDP datagram of a pcap file, and tshark reads
// them back field by field.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/testing/command.hpp"
#include "media/testing/pcap_file.hpp"

namespace pelago::rtcp {
namespace {

using simnet::PcapFile;

// Turns a table of RTCP packets into bytes and compares what tshark prints for them with field
// values worked out by hand. Each packet goes through written() into its own datagram of a
// temporary capture, and a single tshark run prints one tab-separated line per frame. Frames are
// matched to table entries by position, so the table, the capture and the output lines must keep
// the same order. The field names in the table also form the command line, so a new field needs no
// other change.
std::vector<std::uint8_t> written(const Rtcp& p) {
    // RTCP measures packets in 32-bit words, hence the factor of four; any padding is part of that
    // length.
    std::vector<std::uint8_t> out(4 * rtcp_length_words(p));
    write_to(p, out);
    return out;
}

std::string run(const std::string& command) { return simnet::run_command(command); }

// The shell prints a path when it finds the program and nothing otherwise, so the output is
// searched.
bool have_tshark() { return run("command -v tshark").find("tshark") != std::string::npos; }

// Fields missing from the map are not compared. Values are matched as text, and a field that
// occurs several times is written as tshark joins it, such as "7,8" for two report blocks.
struct Expect {
    Rtcp packet;
    std::map<std::string, std::string> fields;
};

TEST(TsharkReadsOurPackets, EveryKind) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    // The low half, 0x80000000, is exactly half a second, so it must come back from the clock type
    // unchanged as 2147483648.
    const WallTime wall = ntp_to_system_time(0xE1B8E344'80000000);
    // Some expected values are derived. Highest sequence 0x10005 is cycle 1, number 5. Nack mask 5
    // has bits 0 and 2 set, which adds 101 and 103 to 100. The first Twcc has 20 fixed bytes, 6 of
    // chunks and 5 of deltas, 31 in all, so one byte of padding sets the padding bit. The Remb
    // mantissa has 18 bits, so 1000000 is sent as 250000 with exponent 2.
    const std::vector<Expect> expects = {
        {SenderReport{{0x1001, wall, MediaTime(90000, 1), 16, 2048}, {{0x2002, 12, 3, 0x10005, 40, 0x11223344, 65536}}},
         {{"rtcp.pt", "200"}, {"rtcp.rc", "1"}, {"rtcp.timestamp.ntp.msw", "3786990404"}, {"rtcp.timestamp.ntp.lsw", "2147483648"},
          {"rtcp.timestamp.rtp", "90000"}, {"rtcp.sender.packetcount", "16"}, {"rtcp.sender.octetcount", "2048"},
          {"rtcp.ssrc.fraction", "12"}, {"rtcp.ssrc.cum_nr", "3"}, {"rtcp.ssrc.high_cycles", "1"},
          {"rtcp.ssrc.jitter", "40"}, {"rtcp.ssrc.dlsr", "65536"}}},
        {ReceiverReport{9, {{1, 0, 0, 7, 0, 0, 0}, {2, 0, 0, 8, 0, 0, 0}}},
         {{"rtcp.pt", "201"}, {"rtcp.rc", "2"}, {"rtcp.ssrc.high_seq", "7,8"}}},
        {ExtendedReport{5, {Rrtr{wall}, Dlrr{{{1, 2, 3}, {4, 5, 6}}}}},
         {{"rtcp.pt", "207"}, {"rtcp.xr.bt", "4,5"}, {"rtcp.xr.lrr", "2,5"}, {"rtcp.xr.dlrr", "3,6"}}},
        {[] {
             // Each chunk's items end with a zero type, which is why the expected types read 1,0
             // for the first source and 1,2,0 for the second.
             Descriptions d;
             d.reports->push(Sdes{0x11, {{SdesType::CNAME, "abc"}}});
             d.reports->push(Sdes{0x22, {{SdesType::CNAME, "ab"}, {SdesType::NAME, "x"}}});
             return Rtcp(d);
         }(),
         {{"rtcp.pt", "202"}, {"rtcp.sc", "2"}, {"rtcp.sdes.type", "1,0,1,2,0"}, {"rtcp.sdes.text", "abc,ab,x"}}},
        {Goodbye{{1, 2}}, {{"rtcp.pt", "203"}, {"rtcp.sc", "2"}}},
        {Nack{1, 2, {{100, 5}, {256, 0}}},
         {{"rtcp.pt", "205"}, {"rtcp.rtpfb.fmt", "1"}, {"rtcp.rtpfb.nack_pid", "100,101,103,256"}}},
        {Pli{1, 2}, {{"rtcp.pt", "206"}, {"rtcp.psfb.fmt", "1"}}},
        {Fir{1, {{7, 3}, {9, 4}}},
         {{"rtcp.psfb.fmt", "4"}, {"rtcp.psfb.fir.fci.csn", "3,4"}}},
        {Twcc{1, 2, 10, 14, 1, 5, {PacketChunk{0x2002}, PacketChunk{0x0005}, PacketChunk{0xAA00}},
              {{DeltaSize::Small, 4}, {DeltaSize::Small, 8}, {DeltaSize::Small, 12}, {DeltaSize::Small, 16},
               {DeltaSize::Small, 20}}},
         {{"rtcp.rtpfb.fmt", "15"}, {"rtcp.padding", "1"}, {"rtcp.rtpfb.transportcc.baseseq", "10"},
          {"rtcp.rtpfb.transportcc.statuscount", "14"}, {"rtcp.rtpfb.transportcc.reftime", "1"},
          {"rtcp.rtpfb.transportcc.pktcount", "5"}}},
        {Twcc{1, 2, 65535, 3, 0, 0, {PacketChunk::vector_double(std::array{TwccSymbol::ReceivedSmallDelta,
                                                                           TwccSymbol::ReceivedLargeOrNegativeDelta,
                                                                           TwccSymbol::NotReceived})},
              {{DeltaSize::Small, 1}, {DeltaSize::Large, -2}}},
         {{"rtcp.rtpfb.transportcc.baseseq", "65535"}, {"rtcp.rtpfb.transportcc.statuscount", "3"}}},
        {Remb{1, 0, 1'000'000.0f, {11, 12}},
         {{"rtcp.psfb.fmt", "15"}, {"rtcp.psfb.remb.fci.br_exp", "2"}, {"rtcp.psfb.remb.fci.br_mantissa", "250000"},
          {"rtcp.psfb.remb.fci.ssrc", "0x0000000b,0x0000000c"}}},
    };

    const halvern::base::testing::TempDir scratch("pelago-rtcp");
    const std::filesystem::path& dir = scratch.path();
    const auto pcap = dir / "rtcp.pcap";
    {
        // The inner scope ends the writer's lifetime before tshark opens the file.
        PcapFile file(pcap);
        for (const auto& e : expects) file.add(written(e.packet));
    }

    std::vector<std::string> names;
    for (const auto& e : expects) {
        for (const auto& [name, value] : e.fields) {
            // A field used by several packets gets one column, at the place where it was first
            // seen.
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
    }
    // The -d rule makes tshark decode UDP port 50000 as RTCP. Columns are split by tabs because
    // commas already join repeated values.
    std::string command = "tshark -n -r " + pcap.string() + " -d udp.port==50000,rtcp -T fields -E separator=/t";
    for (const auto& n : names) command += " -e " + n;
    command += " -e _ws.expert.severity -e _ws.malformed 2>/dev/null";
    std::istringstream lines(run(command));

    for (std::size_t frame = 0; frame < expects.size(); ++frame) {
        SCOPED_TRACE(to_string(expects[frame].packet));
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "tshark gave fewer frames";
        std::vector<std::string> cols;
        std::stringstream split(line);
        for (std::string col; std::getline(split, col, '\t');) cols.push_back(col);
        // getline yields no piece after a final tab, so empty trailing columns are restored here;
        // without this the lookups below could run past the end.
        cols.resize(names.size() + 2);
        for (const auto& [name, value] : expects[frame].fields) {
            const auto at = static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
            EXPECT_EQ(cols[at], value) << name;
        }
        EXPECT_EQ(cols[names.size() + 1], "") << "tshark calls the frame malformed";
        // Expert levels: 0x00400000 and above are warnings and errors.
        std::stringstream severities(cols[names.size()]);
        for (std::string s; std::getline(severities, s, ',');) {
            // stoul throws on an empty string, and a frame without expert items leaves this column
            // empty.
            if (!s.empty()) {
                EXPECT_LT(std::stoul(s, nullptr, 0), 0x00600000u) << "expert severity " << s;
            }
        }
    }
}

}  // namespace
}  // namespace pelago::rtcp
