#include "transport/mdns/mdns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/testing/temp_dir.hpp"
#include "media/testing/command.hpp"
#include "media/testing/pcap_file.hpp"
#include "platform/testing/loopback_namespace.hpp"
#include <atomic>
#include <thread>

namespace halvern::transport::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes name_bytes(std::string_view name) {
    Bytes out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A response: one echoed question, then the records given (owner name,
// type, class, rdata).
struct Record {
    std::string owner;
    std::uint16_t type = 1;
    std::uint16_t klass = 1;
    Bytes rdata = {192, 168, 1, 7};
};
Bytes response(const std::string& question, const std::vector<Record>& records) {
    Bytes m = {0, 0, 0x84, 0, 0, 1, 0, static_cast<std::uint8_t>(records.size()), 0, 0, 0, 0};
    auto q = name_bytes(question);
    m.insert(m.end(), q.begin(), q.end());
    m.insert(m.end(), {0, 1, 0, 1});
    for (const auto& r : records) {
        auto n = name_bytes(r.owner);
        m.insert(m.end(), n.begin(), n.end());
        m.insert(m.end(), {static_cast<std::uint8_t>(r.type >> 8), static_cast<std::uint8_t>(r.type),
                           static_cast<std::uint8_t>(r.klass >> 8), static_cast<std::uint8_t>(r.klass), 0, 0, 0, 120, 0,
                           static_cast<std::uint8_t>(r.rdata.size())});
        m.insert(m.end(), r.rdata.begin(), r.rdata.end());
    }
    return m;
}

TEST(MdnsQuery, IsTheStandardQueryWithTheUnicastResponseBit) {
    auto q = build_mdns_query("ab.local");
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0x80, 1}));
    for (const std::string& bad : std::vector<std::string>{"ab.local.", ".local", "a..local", "", std::string(64, 'x') + ".local"}) {
        auto refused = build_mdns_query(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().text(), "bad mdns label in " + bad);
    }
    EXPECT_TRUE(build_mdns_query(std::string(63, 'x') + ".local"));
}

// An independent dissector reads our query as a browser's responder would:
// one question for the name's A record, in class IN, asking for a unicast
// answer (the "QU" bit), and nothing malformed.
TEST(MdnsQuery, TsharkReadsAQuQuestionForTheARecord) {
    if (pelago::simnet::run_command("command -v tshark").find("tshark") == std::string::npos) {
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    }
    const std::vector<std::string> names{"ab.local", "0f8b7c2e-1234-4abc-9def-0123456789ab.local"};
    const base::testing::TempDir scratch("halvern-mdns");
    const std::filesystem::path& dir = scratch.path();
    const auto pcap = dir / "query.pcap";
    {
        pelago::simnet::PcapFile file(pcap);
        for (const auto& name : names) {
            auto q = build_mdns_query(name);
            ASSERT_TRUE(q) << name;
            file.add(*q, 50000, kMdnsPort);
        }
    }
    const std::string out = pelago::simnet::run_command(
        "tshark -n -r " + pcap.string() +
        " -T fields -E separator=/t -e mdns -e dns.flags.response -e dns.flags.opcode -e dns.count.queries"
        " -e dns.qry.name -e dns.qry.type -e dns.qry.class -e dns.qry.qu -e _ws.malformed 2>/dev/null");
    std::istringstream lines(out);
    for (const auto& name : names) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "tshark read fewer frames: " << out;
        std::vector<std::string> cols;
        std::istringstream fields(line);
        for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
        cols.resize(9);
        SCOPED_TRACE(line);
        EXPECT_EQ(cols[0], "Multicast Domain Name System (query)");
        EXPECT_EQ(cols[1], "0");  // not a response
        EXPECT_EQ(cols[2], "0");
        EXPECT_EQ(cols[3], "1");
        EXPECT_EQ(cols[4], name);
        EXPECT_EQ(cols[5], "1");       // A
        EXPECT_EQ(cols[6], "0x0001");  // IN
        EXPECT_EQ(cols[7], "1");       // QU
        EXPECT_EQ(cols[8], "");
    }
}

TEST(ReadDnsName, FollowsOnlyBackwardPointersAndStaysInside) {
    // 0: "ab.local"; 10: a pointer back to 0; 12: "x" + a pointer to 3 ("local").
    const Bytes m = {2, 'a', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0, 0xC0, 0x00, 1, 'x', 0xC0, 0x03};
    EXPECT_EQ(read_dns_name(m, 0), (std::make_pair(std::string("ab.local"), std::size_t{10})));
    EXPECT_EQ(read_dns_name(m, 10), (std::make_pair(std::string("ab.local"), std::size_t{12})));
    EXPECT_EQ(read_dns_name(m, 12), (std::make_pair(std::string("x.local"), std::size_t{16})));

    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case bad[] = {
        {"pointer to itself", {0xC0, 0x00}},
        {"pointer forward", {0xC0, 0x02, 0}},
        {"pointer cut short", {0xC0}},
        {"reserved length", {64, 'a'}},
        {"label past the end", {5, 'a', 'b'}},
        {"no end", {1, 'a'}},
        {"empty", {}},
    };
    for (const auto& c : bad) EXPECT_FALSE(read_dns_name(c.bytes, 0)) << c.what;
    // A label that is not UTF-8 reads with replacement characters.
    EXPECT_EQ(read_dns_name(Bytes{1, 0xFF, 0}, 0)->first, "\xEF\xBF\xBD");
}

Bytes with_flags(Bytes m, std::uint16_t flags) {
    m[2] = static_cast<std::uint8_t>(flags >> 8);
    m[3] = static_cast<std::uint8_t>(flags);
    return m;
}

TEST(ReadMdnsAnswer, TakesTheFirstARecordOfTheName) {
    struct Case {
        const char* what;
        Bytes message;
        std::optional<std::uint32_t> addr;
    };
    const std::string name = "abc.local";
    Bytes truncated = response(name, {{name}});
    truncated.pop_back();
    Bytes no_answers = response(name, {});
    const Case cases[] = {
        {"plain", response(name, {{name}}), 0xC0A80107},
        {"other letter case", response(name, {{"ABC.Local"}}), 0xC0A80107},
        {"cache-flush class", response(name, {{name, 1, 0x8001}}), 0xC0A80107},
        {"AAAA first", response(name, {{name, 28, 1, Bytes(16, 1)}, {name, 1, 1, {10, 0, 0, 9}}}), 0x0A000009},
        {"another name", response(name, {{"abd.local"}}), std::nullopt},
        {"A of five bytes", response(name, {{name, 1, 1, {1, 2, 3, 4, 5}}}), std::nullopt},
        {"no answers", no_answers, std::nullopt},
        {"rdata cut short", truncated, std::nullopt},
        {"shorter than a header", Bytes(11, 0), std::nullopt},
        {"a query, not a response", with_flags(response(name, {{name}}), 0x0000), std::nullopt},
        {"an error response", with_flags(response(name, {{name}}), 0x8403), std::nullopt},
        {"another opcode", with_flags(response(name, {{name}}), 0x8800), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_mdns_answer(c.message, name), c.addr) << c.what;
}

TEST(MdnsAnswerAddress, NeverAGroupBroadcastOrUnspecifiedAndLoopbackOnlyFromLoopback) {
    struct Case {
        std::uint32_t addr;
        std::uint32_t from;
        bool usable;
    };
    const Case cases[] = {
        {0xC0A80107, 0xC0A80102, true},  {0x00000000, 0xC0A80102, false}, {0xFFFFFFFF, 0xC0A80102, false},
        {0xE00000FB, 0xC0A80102, false}, {0xEFFFFFFF, 0xC0A80102, false}, {0x7F000001, 0xC0A80102, false},
        {0x7F000009, 0x7F000001, true},
    };
    for (const auto& c : cases) EXPECT_EQ(usable_answer_address(c.addr, c.from), c.usable) << std::hex << c.addr;
}

// A responder on the group: answers each query it hears with `reply` (a
// stray datagram first when asked), straight to the querier.
std::thread responder(int fd, Bytes reply, bool stray_first, int reply_fd = -1) {
    return std::thread([fd, reply = std::move(reply), stray_first, reply_fd] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) return;
        std::uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return;
        if (stray_first) {
            const Bytes stray = response("other.local", {{"other.local"}});
            sendto(fd, stray.data(), stray.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
        sendto(reply_fd >= 0 ? reply_fd : fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
               len);
    });
}

int group_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return -1;
    ip_mreq join{};
    join.imr_multiaddr.s_addr = htonl(kMdnsGroup);
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return -1;
    return fd;
}

TEST(MdnsQueryOnLoopback, AResponderOnTheGroupAnswersAndSilenceTimesOut) {
    const auto verdict = platform::testing::in_isolated_child([]() -> std::string {
        const int fd = group_socket();
        if (fd < 0) return std::string("group socket: ") + std::strerror(errno);
        auto t = responder(fd, response("peer.local", {{"PEER.local", 1, 0x8001, {127, 0, 0, 9}}}), true);
        auto addr = mdns_query(INADDR_LOOPBACK, "peer.local");
        t.join();
        if (!addr) return "query: " + addr.error().text();
        if (*addr != 0x7F000009) return "wrong address";

        auto silent = mdns_query(INADDR_LOOPBACK, "nobody.local", std::chrono::milliseconds(100));
        if (silent || silent.error().text() != "mdns query timed out") return "silence did not time out";
        // The same answer from another port is no responder's: the wait
        // runs out. So does one naming the unspecified address.
        const int other = socket(AF_INET, SOCK_DGRAM, 0);
        auto t2 = responder(fd, response("peer.local", {{"peer.local", 1, 1, {127, 0, 0, 9}}}), false, other);
        auto redirected = mdns_query(INADDR_LOOPBACK, "peer.local", std::chrono::milliseconds(300));
        t2.join();
        close(other);
        if (redirected) return "an answer from another port was taken";
        auto t3 = responder(fd, response("peer.local", {{"peer.local", 1, 1, {0, 0, 0, 0}}}), false);
        auto unspecified = mdns_query(INADDR_LOOPBACK, "peer.local", std::chrono::milliseconds(300));
        t3.join();
        if (unspecified) return "the unspecified address was taken";

        // A stream of junk from the port cannot hold the wait past its one
        // deadline: the query ends while the stream still flows.
        std::atomic<bool> stop{false};
        std::atomic<bool> flowing{false};
        std::thread junk([&] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 3000) <= 0) return;
            std::uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return;
            const Bytes stray = response("other.local", {{"other.local"}});
            for (int i = 0; i < 3000 && !stop; ++i) {
                sendto(fd, stray.data(), stray.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
                flowing = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto flooded = mdns_query(INADDR_LOOPBACK, "peer.local", std::chrono::milliseconds(300));
        const bool still_flowing = flowing && !stop;
        stop = true;
        junk.join();
        if (flooded || flooded.error().text() != "mdns query timed out") return "a junk stream held the query";
        if (!still_flowing) return "the junk stream ended before the query";

        auto stranger = mdns_query(0x0A000001, "peer.local", std::chrono::milliseconds(100));
        if (stranger || stranger.error().context != "bind mdns socket") return "bind to a foreign address";
        close(fd);
        return "";
    });
    if (!verdict) GTEST_SKIP() << "no network namespace of our own (unshare not permitted); not run";
    EXPECT_EQ(*verdict, "");
}

}  // namespace
}  // namespace halvern::transport::mdns
