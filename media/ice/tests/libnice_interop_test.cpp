// Our agent against libnice on loopback, in both roles: both reach a
// connected state and a datagram crosses the nominated pair each way. The
// peers run in a child process inside a private network namespace with only
// `lo` (when the process may make one); libnice gets 127.0.0.1 by hand, so
// it never looks at other interfaces either way.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media/ice/tests/loopback_net.hpp"

namespace pelago::ice::test {
namespace {

// Runs the exchange; gives "" on success or what went wrong.
std::string interop(bool we_control) {
    PelagoPeer ours(1);
    ours.add_host("127.0.0.1");
    NicePeer nice(!we_control, {"127.0.0.1"});

    std::vector<Candidate> theirs;
    for (const auto& line : nice.candidate_lines()) {
        auto c = read_candidate_line(line);
        if (!c) return fmt::format("libnice's line {:?} unreadable: {}", line, c.error().text());
        theirs.push_back(*c);
    }
    if (theirs.empty()) return "libnice gathered no candidate";

    ours.agent.set_controlling(we_control);
    const Instant now = std::chrono::steady_clock::now();
    ours.agent.set_remote_credentials(now, nice.credentials());
    for (const auto& c : theirs) ours.agent.add_remote_candidate(now, c);
    ours.agent.end_of_remote_candidates();
    nice.set_remote(ours.agent.local_credentials(), ours.agent.local_candidates());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool sent = false;
    while (std::chrono::steady_clock::now() < deadline) {
        ours.pump();
        nice.pump();
        if (ours.up() && nice.ready && !sent) {
            ours.send_app("hello from pelago");
            nice.send("hello from libnice");
            sent = true;
        }
        if (sent && !ours.app_data.empty() && !nice.app_data.empty()) break;
        short_wait({ours.sockets[0].fd});
    }
    if (!ours.up()) return fmt::format("our agent did not connect ({} state changes)", ours.states.size());
    if (!nice.ready) return "libnice did not reach ready";
    if (ours.app_data.empty() || ours.app_data[0] != "hello from libnice") return "libnice's datagram did not arrive";
    if (nice.app_data.empty() || nice.app_data[0] != "hello from pelago") return "our datagram did not reach libnice";
    if (ours.agent.controlling() != we_control) return "our role changed";
    return "";
}

std::string in_child(bool we_control) {
    return in_isolated_child([&] { return interop(we_control); }, false).value_or("no verdict");
}

TEST(LibniceInterop, WeControlLibniceFollows) { EXPECT_EQ(in_child(true), ""); }

TEST(LibniceInterop, LibniceControlsWeFollow) { EXPECT_EQ(in_child(false), ""); }

}  // namespace
}  // namespace pelago::ice::test
