// The stand-in backend's server against a plain Beast client on 127.0.0.1:
// what it answers to frames no agent should send, its pings, and its path.

#include "tools/devbackend/agent_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/orchestrator/agent/handshake/challenge.hpp"
#include "core/state/config/identity.hpp"

namespace halvern::devbackend {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// A client of the server's own trust, speaking frames the test writes.
class Client {
public:
    // Connects, does the TLS handshake and then asks for the WebSocket upgrade. Failures in the
    // first two throw; a refused upgrade is only recorded, so that a test can check for it through
    // upgraded().
    Client(const AgentServer& server, std::string path = "/ws/agent") : tls_(asio::ssl::context::tls_client), ws_(io_, tls_) {
        tls_.add_certificate_authority(asio::buffer(server.ca_pem()));
        tls_.set_verify_mode(asio::ssl::verify_peer);
        tcp::resolver resolver(io_);
        asio::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(server.port())));
        ws_.next_layer().handshake(asio::ssl::stream_base::client);
        // Zero lifts Beast's limit on incoming messages, so a close seen in a test isn't caused by
        // the client's own cap.
        ws_.read_message_max(0);
        boost::system::error_code ec;
        ws_.handshake("127.0.0.1", path, ec);
        upgraded_ = !ec;
    }
    [[nodiscard]] bool upgraded() const { return upgraded_; }
    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    // The next text frame, or "closed {code}".
    std::string read() {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return "closed " + std::to_string(static_cast<int>(ws_.reason().code));
        return beast::buffers_to_string(buffer.data());
    }
    // Leaves the stream just after agent_ready, so the next read gives the first frame that
    // follows the handshake. If the server closes early, read returns "closed ..." and the JSON
    // parse throws.
    void authenticate(const core::identity::DeviceIdentity& id) {
        send(json{{"type", "agent_hello"}, {"protocol_version", 1}, {"device_id", "dev-1"}, {"pubkey", id.public_key_base64()}}
                 .dump());
        auto nonce = core::handshake::read_challenge_nonce(json::parse(read()).at("nonce").get<std::string>());
        auto signature = core::handshake::sign_challenge(id, std::get<core::handshake::ChallengeNonce>(nonce));
        send(json{{"type", "agent_auth"}, {"signature", *signature}}.dump());
        EXPECT_EQ(json::parse(read()).at("type"), "agent_ready");
    }

private:
    // The order matters: ws_ is built from io_ and tls_, and must be destroyed before them.
    asio::io_context io_;
    asio::ssl::context tls_;
    websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
    bool upgraded_ = false;
};

// A fixed seed, so each client that authenticates as "dev-1" on the same server brings the same
// key and isn't taken for another device.
core::identity::DeviceIdentity identity() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    return *core::identity::DeviceIdentity::from_seed(seed);
}

// Falls back to the whole frame when there is no code, so a failed comparison prints what really
// came.
std::string code_of(const std::string& frame) {
    auto j = json::parse(frame, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : frame;
}

TEST(AgentServer, MalformedFramesAfterTheHandshakeAreAnsweredAndTheLinkGoesOn) {
    AgentServer server;
    Client client(server);
    ASSERT_TRUE(client.upgraded());
    client.authenticate(identity());
    struct Row {
        const char* frame;
        const char* code;
    };
    // Two levels of error: text that isn't a JSON object gives bad_json, while an object with a
    // missing or unknown type gives bad_message.
    for (const Row row : {Row{"not json", "bad_json"}, Row{"[1,2]", "bad_json"}, Row{R"({"kind":"x"})", "bad_message"},
                          Row{R"({"type":"no_such_kind"})", "bad_message"}}) {
        // All rows share one connection, so each answer also shows that the row before it did not
        // end the link.
        client.send(row.frame);
        EXPECT_EQ(code_of(client.read()), row.code) << row.frame;
    }
    // Still served: a message of the agent's is kept for the script.
    client.send(R"({"type":"device_name","name":"Den"})");
    auto kept = server.expect("device_name");
    // Stops here if nothing was kept, because the next line dereferences the result.
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->json["name"], "Den");
}

TEST(AgentServer, AFrameOverTheCapEndsOnlyThatConnection) {
    AgentServer server;
    {
        // The block ends the first client before the second one connects.
        Client client(server);
        client.authenticate(identity());
        // One byte over the cap. 1009 is WebSocket's code for a message too big, and no error
        // frame comes before it.
        client.send(std::string(kMaxAgentFrame + 1, 'x'));
        EXPECT_EQ(client.read(), "closed 1009");
    }
    Client again(server);
    again.authenticate(identity());
    // The count covers both connections, the closed one included.
    EXPECT_EQ(server.authenticated(), 2);
}

TEST(AgentServer, HandshakeRefusalsAndItsTimeout) {
    ServerOptions options;
    // Short enough to wait out: the silent client sends nothing, and its first read blocks until
    // the server gives up.
    options.auth_timeout = 200ms;
    AgentServer server(options);
    {
        Client silent(server);
        EXPECT_EQ(code_of(silent.read()), "auth_timeout");
        // The error frame comes first and the close second. 1008 is WebSocket's code for a policy
        // violation.
        EXPECT_EQ(silent.read(), "closed 1008");
    }
    {
        Client early(server);
        // A message other than a hello before authentication is refused at once, with a code that
        // tells it from the timeout.
        early.send(R"({"type":"request_pairing"})");
        EXPECT_EQ(code_of(early.read()), "not_authenticated");
    }
    // Must come before the client connects, and after the earlier ones, as it applies to the next
    // handshake. This client sends nothing either, so the distinct code shows that the refusal
    // isn't the timeout.
    server.refuse_next_handshake("device_blocked", "blocked");
    Client refused(server);
    EXPECT_EQ(code_of(refused.read()), "device_blocked");
    EXPECT_EQ(refused.read(), "closed 1008");
}

TEST(AgentServer, OnlyTheAgentPathUpgrades) {
    AgentServer server;
    // The constructor throws if the TLS handshake fails, so reaching the check means that only the
    // upgrade was refused.
    Client client(server, "/elsewhere");
    EXPECT_FALSE(client.upgraded());
}

TEST(AgentServer, PingsComeAtTheirCadenceAndAMissedExpectTellsWhatCame) {
    ServerOptions options;
    options.ping_every = 50ms;
    AgentServer server(options);
    Client client(server);
    client.authenticate(identity());
    // Pings are JSON text frames, not WebSocket control frames, which Beast would handle inside
    // read without returning them.
    EXPECT_EQ(client.read(), R"({"type":"ping"})");
    client.send(R"({"type":"pong"})");
    EXPECT_EQ(client.read(), R"({"type":"ping"})");
    // No sdp message was sent, so this waits out its 100 ms and returns an error. The text lists
    // what did arrive, and the handshake's own frames are part of that list.
    auto none = server.expect("sdp", {}, 100ms);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("expected sdp within 100 ms; came: "), std::string::npos) << none.error();
    EXPECT_NE(none.error().find("agent_hello"), std::string::npos);
}

TEST(AgentServer, ScriptsRunTheirLinesAndStopAtTheFirstThatFails) {
    AgentServer server;
    Client client(server);
    client.authenticate(identity());
    client.send(R"({"type":"device_name","name":"Den"})");
    // The message was sent before the script starts, so expect also finds what has already come or
    // is on its way. The comment line is skipped, and name="Den" narrows the match by a field.
    EXPECT_TRUE(run_script(server, "# a comment\nexpect device_name name=\"Den\"\nsend {\"type\":\"ping\"}\n"));
    EXPECT_EQ(client.read(), R"({"type":"ping"})");
    auto failed = run_script(server, "send not-json\n");
    ASSERT_FALSE(failed);
    // Lines count from 1, and the error quotes the failing line along with the reason.
    EXPECT_EQ(failed.error(), "script line 1 (send not-json): not JSON");
}

}  // namespace
}  // namespace halvern::devbackend
