// Profiles placed from outside the process: a JSON line read into a
// profile (or refused, the member named), and the control socket that
// publishes each sound line as the handle's next generation.

#include "transport/shaper/control.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace halvern::transport::shaper {
namespace {

namespace fs = std::filesystem;

// Compares whole LinkProfile values, so a member that the line leaves out is also checked to have
// kept its default.
TEST(ShaperControl, ProfileLines) {
    // The three raw literals join into one line. "bad":1 is a whole number for a floating-point
    // member and has to be read as 1.0, not refused.
    auto step = parse_link_profile(R"({"egress_rate_kbps":1500,"egress_queue_ms":200,"egress_jitter_ms":20,)"
                                   R"("egress_loss":0.02,"egress_burst":{"g2b":0.01,"b2g":0.5,"bad":1},)"
                                   R"("ingress_delay_ms":5,"blackout":true,"seed":7})");
    ASSERT_TRUE(step) << step.error().display();
    EXPECT_EQ(*step, (LinkProfile{.egress_rate_kbps = 1500,
                                  .egress_queue_ms = 200,
                                  .egress_burst = BurstLoss{0.01, 0.5, 1.0},
                                  .egress_jitter_ms = 20,
                                  .egress_loss = 0.02,
                                  .seed = 7,
                                  .ingress_delay_ms = 5,
                                  .blackout = true}));
    auto ideal = parse_link_profile("{}");
    ASSERT_TRUE(ideal);
    EXPECT_EQ(*ideal, LinkProfile{});

    struct Row {
        const char* line;
        const char* names;  // what the error must name
    };
    // Out-of-range probabilities are named by member, a nested one by its dotted path. Wrong types
    // are named by the type wanted, such as u64 for -3. The last two rows are an array in place of
    // the object and text that isn't JSON.
    const Row refused[] = {
        {R"({"egress_los":0.1})", "egress_los"},
        {R"({"egress_loss":1.5})", "egress_loss"},
        {R"({"ingress_loss":-0.1})", "ingress_loss"},
        {R"({"egress_burst":{"g2b":2,"b2g":0.5,"bad":1}})", "egress_burst.g2b"},
        {R"({"egress_rate_kbps":-3})", "u64"},
        {R"({"blackout":"yes"})", "boolean"},
        {R"([1500])", "struct LinkProfile"},
        {"egress", "expected"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.line);
        auto parsed = parse_link_profile(row.line);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().display().find(row.names), std::string::npos) << parsed.error().display();
    }
}

// Reads one byte at a time up to the newline, so nothing of a later answer is swallowed. If the
// connection ends first, the caller gets what had arrived, perhaps an empty string. MSG_NOSIGNAL
// turns a closed peer into a failed send instead of a SIGPIPE that would kill the test.
std::string ask(int fd, const std::string& line) {
    const std::string out = line + "\n";
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "send failed";
    std::string answer;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    return answer;
}

TEST(ShaperControl, SocketPublishesGenerations) {
    const base::testing::TempDir scratch("halvern-shaper-control");
    const fs::path path = scratch.path() / "shaper.sock";
    // The test keeps its own reference, so it can see through the handle what the control
    // published.
    auto shaper = std::make_shared<LinkShaper>();
    {
        auto control = ShaperControl::open(path, shaper);
        ASSERT_TRUE(control) << control.error().display();
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // 077 keeps the group and other bits: mode 0600 gives 0 and passes, 0660 gives 060 and
        // fails.
        EXPECT_EQ(st.st_mode & 077, 0u) << "others may connect";

        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // strcpy checks no bounds; the strict comparison leaves room for the terminating zero.
        ASSERT_LT(path.native().size(), sizeof address.sun_path) << "the temporary folder's path is too long for a socket";
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(ask(fd, R"({"blackout":true})"), R"({"ok":true,"generation":1})");
        EXPECT_TRUE(shaper->profile().blackout);
        // A refused line changes nothing and the connection goes on.
        const std::string refused = ask(fd, R"({"egress_loss":2})");
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(refused.rfind(R"({"error":")", 0), 0u) << refused;
        EXPECT_EQ(shaper->generation(), 1u);
        // Generation 2, not 3: the refused line used up no number.
        EXPECT_EQ(ask(fd, R"({"egress_rate_kbps":1500})"), R"({"ok":true,"generation":2})");
        // A line replaces the profile rather than merging into it: blackout, set by the first
        // line, is false again.
        EXPECT_EQ(shaper->profile(), LinkProfile{.egress_rate_kbps = 1500});
        // The control ends with a client still connected.
        control->reset();
        ::close(fd);
    }
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace halvern::transport::shaper
