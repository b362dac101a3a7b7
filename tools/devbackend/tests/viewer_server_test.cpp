// The backend's viewer side between a page's WebSocket and an agent's live
// link, both played by plain Beast clients on 127.0.0.1: pairing with a
// code, sessions with the agent's nonces, the relay of offers, answers and
// candidates both ways, the ends, and the page's files.

#include "tools/devbackend/viewer_server.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/testing/temp_dir.hpp"
#include "core/orchestrator/agent/handshake/challenge.hpp"
#include "core/state/config/identity.hpp"
#include "tools/devbackend/agent_server.hpp"

namespace halvern::devbackend {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Reads a frame with a limit, so a missing one fails the test, not hangs it.
template <class Ws>
json read_json(Ws& ws, asio::io_context& io) {
    beast::flat_buffer buffer;
    boost::system::error_code result = asio::error::timed_out;
    ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    io.restart();
    io.run_for(std::chrono::seconds(5));
    if (!io.stopped()) {
        beast::get_lowest_layer(ws).cancel();
        io.restart();
        io.run();
        return json{{"type", "(nothing within 5 s)"}};
    }
    if (result) return json{{"type", "(closed)"}, {"why", result.message()}};
    return json::parse(beast::buffers_to_string(buffer.data()));
}

// An agent on the live link, authenticated as `device_id`.
class Agent {
public:
    Agent(const AgentServer& server, const std::string& device_id)
        : tls_(asio::ssl::context::tls_client), ws_(io_, tls_) {
        tls_.add_certificate_authority(asio::buffer(server.ca_pem()));
        tls_.set_verify_mode(asio::ssl::verify_peer);
        tcp::resolver resolver(io_);
        asio::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(server.port())));
        ws_.next_layer().handshake(asio::ssl::stream_base::client);
        ws_.handshake("127.0.0.1", "/ws/agent");
        std::array<std::uint8_t, 32> seed{};
        seed.fill(static_cast<std::uint8_t>(device_id.size()));
        auto id = *core::identity::DeviceIdentity::from_seed(seed);
        send({{"type", "agent_hello"}, {"protocol_version", 1}, {"device_id", device_id}, {"pubkey", id.public_key_base64()}});
        auto nonce = core::handshake::read_challenge_nonce(read().at("nonce").get<std::string>());
        send({{"type", "agent_auth"},
              {"signature", *core::handshake::sign_challenge(id, std::get<core::handshake::ChallengeNonce>(nonce))}});
        ready = read();
        EXPECT_EQ(ready.at("type"), "agent_ready");
    }
    json ready;
    void send(const json& j) {
        ws_.text(true);
        ws_.write(asio::buffer(j.dump()));
    }
    // The next frame that is not a ping.
    json read() {
        for (;;) {
            json j = read_json(ws_, io_);
            if (j.value("type", "") != "ping") return j;
        }
    }

private:
    asio::io_context io_;
    asio::ssl::context tls_;
    websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
};

// A page on "/ws/viewer"; its welcome is read.
class Page {
public:
    explicit Page(const ViewerServer& server) : ws_(io_) {
        tcp::resolver resolver(io_);
        asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
        ws_.handshake("127.0.0.1", "/ws/viewer");
        welcome = read();
    }
    void send(const json& j) {
        ws_.text(true);
        ws_.write(asio::buffer(j.dump()));
    }
    json read() { return read_json(ws_, io_); }
    void close() { ws_.close(websocket::close_code::normal); }
    json welcome;

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
};

struct Backend {
    Backend() : agents(live()), viewers(agents, options()) {}
    static ServerOptions live() {
        ServerOptions o;
        o.live = true;
        o.ready.nonce_pool = true;
        return o;
    }
    static ViewerOptions options() {
        ViewerOptions o;
        o.person = ViewerPerson{4242, "Vera", "vera"};
        return o;
    }
    AgentServer agents;
    ViewerServer viewers;
};

const json kCard = {{"spki", "AAAA"}, {"kind", "browser"}, {"platform", "linux"}, {"sig", "BBBB"}};

std::string code_of_agent(Agent& agent) {
    agent.send({{"type", "request_pairing"}});
    json code = agent.read();
    EXPECT_EQ(code.at("type"), "pairing_code");
    return code.at("code").get<std::string>();
}

TEST(ViewerServer, APairingCodeReachesItsPcAndTheAnswerComesBack) {
    struct Row {
        bool accept;
        const char* page_sees;
    };
    for (const Row row : {Row{true, "paired"}, Row{false, "pair_refused"}}) {
        SCOPED_TRACE(row.page_sees);
        Backend b;
        Agent agent(b.agents, "pc-1");
        Page page(b.viewers);
        EXPECT_EQ(page.welcome.at("telegram_user_id"), 4242);

        const std::string code = code_of_agent(agent);
        page.send({{"type", "pair"}, {"code", code == "000000" ? "000001" : "000000"}});
        EXPECT_EQ(page.read(), (json{{"type", "pair_refused"}, {"reason", "unknown_code"}}));

        page.send({{"type", "pair"}, {"code", code}, {"viewer_key", kCard}});
        json asked = agent.read();
        EXPECT_EQ(agent.ready.at("bindings"), json::array());
        EXPECT_EQ(asked.at("type"), "pair_request");
        EXPECT_EQ(asked.at("has_owner"), false);
        EXPECT_EQ(asked.at("telegram_user_id"), 4242);
        EXPECT_EQ(asked.at("first_name"), "Vera");
        EXPECT_EQ(asked.at("viewer_key"), kCard);
        EXPECT_EQ(page.read().at("type"), "pair_waiting");

        agent.send({{"type", "pair_response"}, {"request_id", "pr-elsewhere"}, {"accept", true}});
        agent.send({{"type", "pair_response"}, {"request_id", asked.at("request_id")}, {"accept", row.accept},
                    {"role", "owner"}});
        if (row.accept) {
            json bound = agent.read();
            EXPECT_EQ(bound.at("type"), "binding_added");
            EXPECT_EQ(bound.at("telegram_user_id"), 4242);
            EXPECT_EQ(bound.at("role"), "owner");
        }
        json answer = page.read();
        EXPECT_EQ(answer.at("type"), row.page_sees);
        if (row.accept) {
            EXPECT_EQ(answer.at("device_id"), "pc-1");
        }

        // A code is good once.
        page.send({{"type", "pair"}, {"code", code}});
        EXPECT_EQ(page.read().at("reason"), "unknown_code");

        // The PC's next link lists the person it allowed.
        Agent again(b.agents, "pc-1");
        const json expected = row.accept ? json::array({binding_of(Backend::options().person, "owner")}) : json::array();
        EXPECT_EQ(again.ready.at("bindings"), expected);
    }
}

// A newcomer's pairing code cannot be guessed: codes spread over the
// million, a code the owner closed pairs no more, and a page that keeps
// entering wrong codes waits, told how long, while another page pairs.
TEST(ViewerServer, PairingCodesCannotBeGuessedNorUsedOnceThePcClosedThem) {
    Backend b;
    Agent agent(b.agents, "pc-1");
    Page page(b.viewers);
    std::set<std::string> seen;
    for (int i = 0; i < 300; ++i) {
        seen.insert(code_of_agent(agent));
        agent.send({{"type", "pairing_cancel"}});
    }
    EXPECT_GE(seen.size(), 290u) << "300 codes over a million values repeat one or two at most";

    const std::string closed = code_of_agent(agent);
    agent.send({{"type", "pairing_cancel"}});
    // The link's next answer comes after the close was taken.
    const std::string open = code_of_agent(agent);
    page.send({{"type", "pair"}, {"code", closed}});
    EXPECT_EQ(page.read(), (json{{"type", "pair_refused"}, {"reason", "unknown_code"}}));
    const std::string wrong = open == "000000" ? "000001" : "000000";
    for (int i = 2; i <= 4; ++i) {
        page.send({{"type", "pair"}, {"code", wrong}});
        EXPECT_EQ(page.read().at("reason"), "unknown_code") << i;
    }
    page.send({{"type", "pair"}, {"code", wrong}});
    EXPECT_EQ(page.read(), (json{{"type", "pair_refused"}, {"reason", "too_many_tries"}, {"retry_after_s", 30}}));
    page.send({{"type", "pair"}, {"code", open}, {"viewer_key", kCard}});
    const json waiting = page.read();
    EXPECT_EQ(waiting.at("reason"), "too_many_tries") << "the right code waits too";
    EXPECT_GE(waiting.at("retry_after_s").get<int>(), 1);

    Page other(b.viewers);
    other.send({{"type", "pair"}, {"code", open}, {"viewer_key", kCard}});
    EXPECT_EQ(agent.read().at("type"), "pair_request");
    EXPECT_EQ(other.read().at("type"), "pair_waiting");
}

// Many guessers at once, each opening a new connection every five tries (a
// page's own wait never comes): all of them together get no more codes
// checked than their address's tries, the rest are held back, and the PC's
// open code, void after a few wrong codes in all, is replaced by a new one
// on its panel. Before, 16 such guessers checked 1,045-1,340 codes a second,
// a find within a code's 600 s window likelier than not.
TEST(ViewerServer, GuessersOnManyConnectionsCheckNoMoreCodesThanTheirAddressAllows) {
    Backend b;
    Agent agent(b.agents, "pc-1");
    const std::string open = code_of_agent(agent);
    constexpr int kGuessers = 16;
    constexpr int kConnections = 6;  // each, one after another
    constexpr int kTriesAConnection = 5;
    std::atomic<int> checked{0}, held{0}, other{0};
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> guessers;
    for (int g = 0; g < kGuessers; ++g) {
        guessers.emplace_back([&, g] {
            for (int c = 0; c < kConnections; ++c) {
                Page page(b.viewers);
                for (int t = 0; t < kTriesAConnection; ++t) {
                    // Every guess a different code, never the open one.
                    std::string code = fmt::format("{:06}", (g * kConnections + c) * kTriesAConnection + t);
                    if (code == open) code = "999999";
                    page.send({{"type", "pair"}, {"code", code}});
                    const json answer = page.read();
                    const std::string reason = answer.value("reason", std::string("-"));
                    ++(reason == "unknown_code" ? checked : reason == "too_many_tries" ? held : other);
                }
                page.close();
            }
        });
    }
    for (auto& t : guessers) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The bound: ten codes an address checks in a minute, ten wrong codes
    // in all before a code is void, over a code's 600 s window.
    constexpr int kAddressTries = 10;
    constexpr double kAddressWaitS = 60;
    constexpr int kCodeTries = 10;
    constexpr double kWindowS = 600;
    const int allowed = kAddressTries * (1 + static_cast<int>(seconds / kAddressWaitS));
    // The most one address checks in a code's window (over the codes that
    // replace each other meanwhile), and what one code can take before it
    // is void: the chances of a find.
    const int per_window = kAddressTries * static_cast<int>(kWindowS / kAddressWaitS);
    const double chance_of_the_code = std::min(per_window, kCodeTries) / 1e6;
    const double chance_in_a_window = per_window / 1e6;
    // The wait that the address's last check began is part of its pace.
    const double paced = std::max(seconds, kAddressWaitS);
    std::printf("%d guessers, %d tries in %.2f s: %d answered unknown_code, %d too_many_tries (a page's or its "
                "address's wait; the tries that began one were checked too), %d other: at most %d codes checked, "
                "%.2f a second over the address's wait; at most %d codes checked in a 600 s window from one address, "
                "%d before a code is void: a find of a given code %.6f, of any code within a window %.6f (bound "
                "0.001)\n",
                kGuessers, kGuessers * kConnections * kTriesAConnection, seconds, checked.load(), held.load(),
                other.load(), kAddressTries, kAddressTries / paced, per_window, kCodeTries, chance_of_the_code,
                chance_in_a_window);
    EXPECT_EQ(other.load(), 0);
    EXPECT_LT(checked.load(), allowed) << "the address's last check answers that it waits";
    EXPECT_EQ(checked.load() + held.load(), kGuessers * kConnections * kTriesAConnection);
    EXPECT_LT(chance_in_a_window, 0.001);
    // The code the PC shows is void, and the PC was handed a new one.
    const json replaced = agent.read();
    EXPECT_EQ(replaced.at("type"), "pairing_code");
    EXPECT_NE(replaced.at("code"), open);
}

// Roles as the backend gives them: the PC hears whether it has an owner,
// and the owner's role goes only to its owner or the first person of a PC
// without one.
TEST(ViewerServer, APairingTellsThePcOfItsOwnerAndGivesTheOwnersRoleOnlyWhereNobodyElseHasIt) {
    struct Row {
        const char* why;
        std::optional<StoredBinding> before;
        std::optional<std::string> asked;
        bool has_owner;
        const char* bound;
    };
    const Row rows[] = {
        {"the first person of a PC without an owner", std::nullopt, "owner", false, "owner"},
        {"a guest chosen on a PC without an owner", std::nullopt, "guest", false, "guest"},
        {"no role named", std::nullopt, std::nullopt, false, "guest"},
        {"the owner again", StoredBinding{"pc-1", 4242, "owner"}, "owner", true, "owner"},
        {"a guest on a PC without an owner", StoredBinding{"pc-1", 4242, "guest"}, "owner", false, "owner"},
        {"the owner's role on a PC someone else owns", StoredBinding{"pc-1", 77, "owner"}, "owner", true, "guest"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const halvern::base::testing::TempDir scratch("halvern-viewer-roles");
        const auto& folder = scratch.path();
        ViewerOptions options = Backend::options();
        options.state_file = folder / "state.json";
        if (row.before) {
            PairingState state;
            state.add_person(options.person);
            state.add_person({77, "Other", "other"});
            state.bind(row.before->device_id, row.before->telegram_user_id, row.before->role);
            ASSERT_TRUE(write_pairing_state(options.state_file, state).has_value());
        }
        AgentServer agents(Backend::live());
        ViewerServer viewers(agents, options);
        Agent agent(agents, "pc-1");
        Page page(viewers);
        page.send({{"type", "pair"}, {"code", code_of_agent(agent)}});
        const json asked = agent.read();
        EXPECT_EQ(asked.at("has_owner"), row.has_owner);
        json answer{{"type", "pair_response"}, {"request_id", asked.at("request_id")}, {"accept", true}};
        if (row.asked) answer["role"] = *row.asked;
        agent.send(answer);
        EXPECT_EQ(agent.read().at("role"), row.bound);
        EXPECT_EQ(page.read().at("type"), "pair_waiting");
        EXPECT_EQ(page.read().at("role"), row.bound);
        Agent again(agents, "pc-1");
        bool listed = false;
        for (const auto& b : again.ready.at("bindings")) {
            if (b.at("telegram_user_id") == 4242) listed = b.at("role") == row.bound;
        }
        EXPECT_TRUE(listed) << again.ready.dump();
    }
}

TEST(ViewerServer, APersonBoundFromTheStartIsInEveryAgentReady) {
    AgentServer agents(Backend::live());
    ViewerOptions options = Backend::options();
    options.bound_as = "guest";
    ViewerServer viewers(agents, options);
    Agent agent(agents, "pc-1");
    EXPECT_EQ(agent.ready.at("bindings"),
              json::array({{{"telegram_user_id", 4242}, {"username", "vera"}, {"first_name", "Vera"}, {"role", "guest"}}}));
}

// A backend started with a quality profile sends it with every session
// request, as it came; one started without sends none.
TEST(ViewerServer, SessionRequestsCarryTheConfiguredQualityProfile) {
    const json profile = {{"id", "sixty"}, {"v", 3}, {"values", {{"ladder", {{{"max_h", 1080}, {"fps", 60}}}}}}};
    for (const bool configured : {true, false}) {
        SCOPED_TRACE(configured);
        AgentServer agents(Backend::live());
        ViewerOptions options = Backend::options();
        if (configured) options.quality_profile = profile;
        ViewerServer viewers(agents, options);
        Agent agent(agents, "pc-1");
        Page page(viewers);
        for (int i = 0; i < 2; ++i) {
            // The page's device key, when it names one, goes with the request.
            json ask = {{"type", "session"}, {"device_id", "pc-1"}};
            if (i == 1) ask["key_id"] = "k-of-this-page";
            page.send(ask);
            const json request = agent.read();
            EXPECT_EQ(request.at("type"), "session_request");
            EXPECT_EQ(request.contains("key_id"), i == 1) << request.dump();
            if (i == 1) {
                EXPECT_EQ(request.at("key_id"), "k-of-this-page");
            }
            if (configured) {
                EXPECT_EQ(request.at("quality_profile"), profile);
            } else {
                EXPECT_FALSE(request.contains("quality_profile")) << request.dump();
            }
            EXPECT_EQ(page.read().at("type"), "session");
        }
    }
}

// Pairings survive a restart: the second backend on the same state file
// lists the person the PC allowed in the PC's next agent_ready; a damaged
// file is set aside and the backend starts with none.
TEST(ViewerServer, PairingsSurviveARestartAndADamagedStateFileIsSetAside) {
    const halvern::base::testing::TempDir scratch("halvern-viewer-state");
    const auto& folder = scratch.path();
    ViewerOptions options = Backend::options();
    options.state_file = folder / "state.json";
    {
        AgentServer agents(Backend::live());
        ViewerServer viewers(agents, options);
        Agent agent(agents, "pc-1");
        Page page(viewers);
        page.send({{"type", "pair"}, {"code", code_of_agent(agent)}, {"viewer_key", kCard}});
        const json asked = agent.read();
        agent.send({{"type", "pair_response"}, {"request_id", asked.at("request_id")}, {"accept", true}, {"role", "owner"}});
        EXPECT_EQ(agent.read().at("type"), "binding_added");
        EXPECT_EQ(page.read().at("type"), "pair_waiting");
        EXPECT_EQ(page.read().at("type"), "paired");
    }
    EXPECT_EQ(std::filesystem::status(options.state_file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    {
        AgentServer agents(Backend::live());
        ViewerServer viewers(agents, options);
        Agent agent(agents, "pc-1");
        EXPECT_EQ(agent.ready.at("bindings"), json::array({binding_of(options.person, "owner")}));
    }
    std::ofstream(options.state_file) << R"({"version":1,"people":[],"devices":[],"bindings":[{"device_id":"pc-1"}]})";
    {
        AgentServer agents(Backend::live());
        ViewerServer viewers(agents, options);
        Agent agent(agents, "pc-1");
        EXPECT_EQ(agent.ready.at("bindings"), json::array());
    }
    std::ifstream damaged(options.state_file.string() + ".damaged");
    EXPECT_TRUE(damaged.good()) << "the damaged file is kept beside";
}

// With a relay configured, every session answer hands the page that relay
// with a credential of the TURN REST scheme; without one, none.
TEST(ViewerServer, SessionAnswersHandThePageTheRelay) {
    for (const bool relay : {true, false}) {
        SCOPED_TRACE(relay);
        AgentServer agents(Backend::live());
        ViewerOptions options = Backend::options();
        if (relay) options.turn = TurnRelay{"turn:127.0.0.1:8781?transport=tcp", "s3cret"};
        ViewerServer viewers(agents, options);
        Agent agent(agents, "pc-1");
        Page page(viewers);
        page.send({{"type", "session"}, {"device_id", "pc-1"}});
        EXPECT_EQ(agent.read().at("type"), "session_request");
        const json answer = page.read();
        EXPECT_EQ(answer.at("type"), "session");
        if (!relay) {
            EXPECT_FALSE(answer.contains("ice_servers"));
            continue;
        }
        const json& servers = answer.at("ice_servers");
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_EQ(servers[0].at("urls"), "turn:127.0.0.1:8781?transport=tcp");
        const std::string user = servers[0].at("username");
        EXPECT_TRUE(user.ends_with(":vera")) << user;
        const long expiry = std::stol(user.substr(0, user.find(':')));
        const long now = static_cast<long>(std::time(nullptr));
        EXPECT_GT(expiry, now);
        EXPECT_LE(expiry, now + 24 * 3600);
        EXPECT_FALSE(servers[0].at("credential").get<std::string>().empty());
    }
    // The credential as the relay computes it: base64 of HMAC-SHA1 of the
    // user name under the shared secret (a value worked out apart).
    const json known = turn_ice_servers(TurnRelay{"turn:x", "s3cret"}, "vera", 1'700'000'000);
    EXPECT_EQ(known[0].at("username"), "1700043200:vera");
    EXPECT_EQ(known[0].at("credential"), "c5v8rlmzXtyEDefmmE/v/Cu1PHs=");
}

TEST(ViewerServer, SessionsTakeThePcsNoncesInTurnAndRelayBothWays) {
    Backend b;
    Agent agent(b.agents, "pc-1");
    Page page(b.viewers);
    page.send({{"type", "session"}, {"device_id", "pc-9"}});
    EXPECT_EQ(page.read(), (json{{"type", "session_refused"}, {"reason", "pc_offline"}}));

    agent.send({{"type", "session_nonces"}, {"batch", 1}, {"nonces", {"old-1"}}});
    agent.send({{"type", "session_nonces"}, {"batch", 2}, {"nonces", {"n-1", "n-2"}}});
    // The backend has both batches once a frame sent after them is answered.
    (void)code_of_agent(agent);
    std::vector<std::string> sids;
    // A page alone takes the whole batch.
    for (const char* nonce : {"n-1", "n-2", ""}) {
        page.send({{"type", "session"}, {"device_id", "pc-1"}});
        json request = agent.read();
        EXPECT_EQ(request.at("type"), "session_request");
        EXPECT_EQ(request.at("telegram_user_id"), 4242);
        EXPECT_EQ(request.at("turn"), (json{{"urls", json::array()}, {"username", ""}, {"credential", ""}}));
        json told = page.read();
        EXPECT_EQ(told.at("session_id"), request.at("session_id"));
        EXPECT_EQ(told.value("nonce_pc", ""), nonce);
        EXPECT_EQ(request.value("nonce_pc", ""), nonce);
        sids.push_back(told.at("session_id").get<std::string>());
    }
    const std::string sid = sids[0];

    const json proof = {{"v", 1}, {"key_id", "k"}};
    page.send({{"type", "sdp"}, {"session_id", sid}, {"sdp", "v=0 offer"}, {"proof", proof}});
    EXPECT_EQ(agent.read(),
              (json{{"type", "sdp"}, {"session_id", sid}, {"sdp_type", "offer"}, {"sdp", "v=0 offer"}, {"proof", proof}}));
    const json candidate = {{"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"}, {"sdpMLineIndex", 0}};
    page.send({{"type", "ice"}, {"session_id", sid}, {"candidate", candidate}});
    EXPECT_EQ(agent.read(), (json{{"type", "ice"}, {"session_id", sid}, {"candidate", candidate}}));

    const json answer = {{"type", "sdp"}, {"session_id", sid}, {"sdp_type", "answer"}, {"sdp", "v=0 answer"}};
    agent.send({{"type", "sdp"}, {"session_id", "s-unknown"}, {"sdp_type", "answer"}, {"sdp", "x"}});
    agent.send(answer);
    EXPECT_EQ(page.read(), answer);
    const json agent_ice = {{"type", "ice"}, {"session_id", sid}, {"candidate", candidate}};
    agent.send(agent_ice);
    EXPECT_EQ(page.read(), agent_ice);

    // Another page cannot speak for this page's session.
    Page other(b.viewers);
    other.send({{"type", "ice"}, {"session_id", sid}, {"candidate", candidate}});
    EXPECT_EQ(other.read().at("code"), "unknown_session");

    // The agent ends the first; the page ends the second; the third ends
    // when the page goes away.
    const json ended = {{"type", "session_end"}, {"session_id", sid}, {"reason", "agent_ended"}};
    agent.send(ended);
    EXPECT_EQ(page.read(), ended);
    page.send({{"type", "end"}, {"session_id", sids[1]}});
    EXPECT_EQ(agent.read(), (json{{"type", "session_end"}, {"session_id", sids[1]}, {"reason", "viewer_ended"}}));
    page.close();
    EXPECT_EQ(agent.read(), (json{{"type", "session_end"}, {"session_id", sids[2]}, {"reason", "viewer_closed"}}));
}

// One page's flood leaves the batch's last nonce to another open page that
// has none of it; once every open page has taken one, the last goes too.
TEST(ViewerServer, ABatchsLastNonceIsKeptForAnotherPageThatHasNone) {
    Backend b;
    Agent agent(b.agents, "pc-1");
    Page flooding(b.viewers);
    Page quiet(b.viewers);
    agent.send({{"type", "session_nonces"}, {"batch", 1}, {"nonces", {"n-1", "n-2", "n-3"}}});
    (void)code_of_agent(agent);
    auto ask = [&](Page& page) {
        page.send({{"type", "session"}, {"device_id", "pc-1"}});
        const json request = agent.read();
        const json told = page.read();
        EXPECT_EQ(told.value("nonce_pc", ""), request.value("nonce_pc", ""));
        return told.value("nonce_pc", "");
    };
    EXPECT_EQ(ask(flooding), "n-1");
    EXPECT_EQ(ask(flooding), "n-2");
    EXPECT_EQ(ask(flooding), "");  // n-3 is the quiet page's
    EXPECT_EQ(ask(quiet), "n-3");
    EXPECT_EQ(ask(quiet), "");

    // A new batch: once the quiet page has one of it, nobody open is left
    // without, and the flooding page takes the rest.
    agent.send({{"type", "session_nonces"}, {"batch", 2}, {"nonces", {"m-1", "m-2", "m-3"}}});
    (void)code_of_agent(agent);
    EXPECT_EQ(ask(quiet), "m-1");
    EXPECT_EQ(ask(flooding), "m-2");
    EXPECT_EQ(ask(flooding), "m-3");
}

// A PC's return reaches every open page, so that one waiting to ask again
// asks now; so does the end of its link, but not of one a newer link of
// the PC replaced.
TEST(ViewerServer, PagesHearOfThePcsReturnAndOfItsLinksEnd) {
    Backend b;
    Page page(b.viewers);
    const json online{{"type", "pc_online"}, {"device_id", "pc-1"}};
    std::optional<Agent> first(std::in_place, b.agents, "pc-1");
    EXPECT_EQ(page.read(), online);
    std::optional<Agent> newer(std::in_place, b.agents, "pc-1");
    EXPECT_EQ(page.read(), online);  // the replaced link's end is not told
    first.reset();
    newer.reset();
    EXPECT_EQ(page.read(), (json{{"type", "pc_offline"}, {"device_id", "pc-1"}}));
}

TEST(ViewerServer, MalformedPageMessagesAreAnsweredAndThePageGoesOn) {
    Backend b;
    Page page(b.viewers);
    for (const char* text : {"not json", R"({"type":"pair"})", R"({"type":"no_such"})", R"({"type":"sdp"})"}) {
        SCOPED_TRACE(text);
        page.send(json::parse(text, nullptr, false).is_discarded() ? json(text) : json::parse(text));
        EXPECT_EQ(page.read().at("code"), "bad_message");
    }
    page.send({{"type", "session"}, {"device_id", "pc-1"}});
    EXPECT_EQ(page.read().at("reason"), "pc_offline");
}

// One GET on a fresh connection: the status and the body.
std::pair<int, std::string> get(std::uint16_t port, const std::string& target) {
    asio::io_context io;
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return {static_cast<int>(res.result_int()), res.body()};
}

TEST(ViewerServer, ServesThePagesFilesAndNothingBesideThem) {
    const auto dir = std::filesystem::path(testing::TempDir()) / "viewer-page";
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "index.html") << "<title>viewer</title>";
    std::ofstream(dir / "viewer.js") << "run()";
    std::ofstream(dir / "sub" / "x.js") << "hidden";
    std::ofstream(dir.parent_path() / "secret.txt") << "secret";
    std::ofstream(dir.parent_path() / "tags.json") << "{}";
    AgentServer agents(Backend::live());
    ViewerOptions options;
    options.page_dir = dir;
    options.extra_files["/domain_tags.json"] = dir.parent_path() / "tags.json";
    ViewerServer viewers(agents, options);
    struct Row {
        const char* target;
        int status;
        const char* body;
    };
    for (const Row row : {Row{"/", 200, "<title>viewer</title>"}, Row{"/viewer.js?v=2", 200, "run()"},
                          Row{"/domain_tags.json", 200, "{}"}, Row{"/../secret.txt", 404, "not found"},
                          Row{"/sub/x.js", 404, "not found"}, Row{"/%2e%2e/secret.txt", 404, "not found"},
                          Row{"/missing.js", 404, "not found"}}) {
        SCOPED_TRACE(row.target);
        auto [status, body] = get(viewers.port(), row.target);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(body, row.body);
    }
}

}  // namespace
}  // namespace halvern::devbackend
