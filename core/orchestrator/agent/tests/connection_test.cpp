// One connection of the agent against the stand-in backend over real TLS on
// 127.0.0.1: the handshake with its refusals, the set-up of the link, and
// the serving loop's ends.

#include "core/orchestrator/agent/connection.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/handshake/challenge.hpp"
#include "core/orchestrator/agent/tests/connection_rig.hpp"
#include "core/orchestrator/goodbye/goodbye.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tools/devbackend/step_backend.hpp"
#include "tools/devbackend/test_pki.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
namespace sig = transport::signaling;
using O = ConnectionOutcome;

// `std::get` throws when the outcome is not `Failed`, so a wrong kind of outcome fails the calling
// test here. The reference points into `outcome`, so callers keep the outcome in a named variable.
const reconnect::AttemptFailure& failure_of(const ConnectionOutcome& outcome) {
    return std::get<O::Failed>(outcome.v).failure;
}

TEST(Connection, AuthenticatesServesAndEndsWhenTheBackendCloses) {
    ConnectionRig rig;
    rig.agent->link.hello.boot_id = "boot-1";
    rig.start();
    ASSERT_TRUE(rig.server.wait_authenticated(1));
    auto hello = rig.server.expect("agent_hello");
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->json["device_id"], "device-1");
    EXPECT_EQ(hello->json["protocol_version"], 1);
    EXPECT_EQ(hello->json["boot_id"], "boot-1");
    EXPECT_FALSE(hello->json.contains("hw"));  // no fingerprint read was started
    EXPECT_EQ(hello->json["pubkey"], test_identity()->public_key_base64());
    ASSERT_TRUE(rig.server.expect("agent_auth"));
    // The backend checked the signature; a message it sends is dispatched.
    ASSERT_TRUE(rig.server.send(R"({"type":"error","code":"rate_limited","message":"slow down"})"));
    // The log line shows that the frame was handled. Waiting for it before the drop keeps the
    // close from racing the dispatch, and the drop that follows shows that a `rate_limited` error
    // did not end the link by itself.
    ASSERT_TRUE(base::testing::eventually(
        [&] { return rig.logs->count("backend error frame with a transient or unknown code: the connection carries on") == 1; }));
    rig.server.drop(devbackend::Drop::GoingAway);
    auto outcome = rig.join();
    const auto* ended = std::get_if<O::Ended>(&outcome.v);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->link.why, sig::PumpEnd::ClosedByBackend);
    // `GoingAway` reaches the agent as WebSocket close code 1001, which must come through to the
    // outcome unchanged.
    EXPECT_EQ(ended->link.close_code, 1001);
    // Ids are taken one per authenticated link and start from 0, so the first link leaves the
    // counter at 1. The handshake tests below expect 0 because they fail before an id is taken.
    EXPECT_EQ(rig.agent->link.counter, 1u);
    EXPECT_EQ(rig.agent->link.health, nullptr);
    EXPECT_EQ(rig.logs->count("authenticated; 0 binding(s)"), 1u);
    EXPECT_EQ(rig.logs->count("signaling link handed to the relay"), 1u);
    EXPECT_EQ(rig.logs->count("backend closed the connection; live sessions carry on (their media is peer-to-peer) "
                              "and are re-announced on the next one"),
              1u);
    {
        std::lock_guard lock(rig.agent->status->mutex);
        EXPECT_TRUE(rig.agent->status->status.connected);  // the run loop clears it
    }
    // The rig subscribed in its constructor, before any connection, so the event is already queued
    // by now and a non-blocking receive is enough.
    auto event = rig.subscriber->try_recv();
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(std::holds_alternative<OrchestratorEvent::SignalingConnected>(event->v));

    // The next connection is link 2.
    rig.start();
    // The backend counts handshakes over its whole life, so the second connection is awaited as 2,
    // not as 1 again.
    ASSERT_TRUE(rig.server.wait_authenticated(2));
    rig.server.drop(devbackend::Drop::Reset);
    auto second = rig.join();
    // A reset without a close frame still gives `Ended`, not `Failed`: once the link has been
    // served, losing it is an end and no longer a failed attempt.
    EXPECT_TRUE(std::holds_alternative<O::Ended>(second.v));
    EXPECT_EQ(rig.agent->link.counter, 2u);
}

TEST(Connection, TheSignatureVerifiesWithOpenSsl) {
    // The backend verified it; here the same 62 bytes are checked by the
    // openssl tool, as an outside reader of the message.
    const auto nonce_text = base::base64_encode(std::array<std::uint8_t, 32>{1, 2, 3});
    // `std::get` throws if the text was not accepted as a nonce, so a parsing fault shows up here
    // and not as a bad signature further down.
    auto nonce = std::get<handshake::ChallengeNonce>(handshake::read_challenge_nonce(nonce_text));
    auto signature = handshake::sign_challenge(*test_identity(), nonce);
    ASSERT_TRUE(signature);
    platform::TempDir dir;
    const auto message = handshake::challenge_message(nonce);
    // Binary mode keeps the bytes as they are. The stream closes when the lambda returns, so each
    // file is complete on disk before openssl is started.
    auto write = [&](const char* name, std::span<const std::uint8_t> bytes) {
        std::ofstream out(dir.path() / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write("message", message);
    // The agent sends its signature as base64 text, but openssl reads the raw signature bytes, so
    // it is decoded before it is written.
    write("signature", *base::base64_decode(*signature));
    // An SPKI DER of an Ed25519 key: a fixed 12-byte header and the key.
    std::vector<std::uint8_t> spki{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    const auto identity = test_identity();
    const auto& key = identity->public_key();
    // The 12 header bytes and the 32 key bytes make a file of 44 bytes, which openssl reads as a
    // DER public key.
    spki.insert(spki.end(), key.begin(), key.end());
    write("key.der", spki);
    // `-rawin` hands over the whole message instead of a digest, which Ed25519 needs because it
    // does its own hashing. The tool's output stays in the temporary directory, so only the exit
    // status is seen here.
    const std::string cmd = "cd " + dir.path().string() +
                            " && openssl pkeyutl -verify -pubin -inkey key.der -keyform DER -rawin -in message "
                            "-sigfile signature > out.txt 2>&1";
    // Status 0 means that the directory was entered and the signature verified. A host without the
    // openssl tool fails this line too.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// The handshake's refusals by the stand-in backend, each a failure under
// "signaling connect" that the run loop can classify.
TEST(Connection, HandshakeRefusalsAreTypedFailures) {
    struct Row {
        const char* code;
    };
    // Each code gets a rig of its own, so the scripted refusal and the link counter start fresh
    // and one row cannot hide the result of another.
    for (const Row row : {Row{"bad_signature"}, Row{"not_authenticated"}, Row{"device_blocked"}}) {
        SCOPED_TRACE(row.code);
        ConnectionRig rig;
        rig.server.refuse_next_handshake(row.code, "scripted");
        rig.start();
        auto outcome = rig.join();
        const auto& failure = failure_of(outcome);
        EXPECT_EQ(failure.error.chain().front(), "signaling connect");
        ASSERT_EQ(failure.typed.size(), 1u);
        const auto* refused = std::get_if<sig::HandshakeRefused>(&failure.typed[0]);
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->code, row.code);
        // The refusal came where the challenge was due, so the failure names the step that was
        // waiting and not the message that arrived.
        EXPECT_EQ(refused->awaiting, "challenge");
        // A refusal proves that the backend was reached and answered, so it does not count against
        // the network path. The silent backend in the next test gets `Decisive` instead.
        EXPECT_EQ(reconnect::classify_attempt_failure(failure, false).weight, entry::PathWeight::Healthy);
        // No link id, nothing touched.
        EXPECT_EQ(rig.agent->link.counter, 0u);
        EXPECT_FALSE(rig.agent->keys.nonce_pool);
    }
}

TEST(Connection, ASilentBackendFailsTheHandshakeAfterItsLimit) {
    ConnectionRig rig;
    // The opening's deadline and the hello's write deadline stay armed for a
    // moment after their step ended; with limits of their own, neither can
    // pass for the challenge's wait (10 s of silence).
    auto& limits = rig.agent->constants.link_limits;
    limits[0] = 30s;  // the opening
    limits[6] = 30s;  // one write
    rig.server.mute_handshakes(true);
    rig.start();
    // Once the hello has arrived, the agent's next step is the wait for the challenge, which the
    // muted backend will not answer.
    ASSERT_TRUE(rig.server.expect("agent_hello"));
    // The challenge's wait is parked on the manual clock.
    ASSERT_TRUE(base::testing::eventually([&] { return rig.timers.next_deadline() == rig.clock.now() + 10s; }));
    rig.timers.advance(10s);
    auto outcome = rig.join();
    const auto& failure = failure_of(outcome);
    ASSERT_EQ(failure.typed.size(), 1u);
    const auto* silent = std::get_if<sig::HandshakeSilent>(&failure.typed[0]);
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ(silent->awaiting, "challenge");
    EXPECT_EQ(reconnect::classify_attempt_failure(failure, false).weight, entry::PathWeight::Decisive);
}

TEST(Connection, NothingListeningIsAConnectFailure) {
    ConnectionRig rig;
    // The server's address stays known after it stops listening, so the agent dials a loopback
    // port that refuses at once. No deadline takes part, and the clock is not advanced.
    rig.server.stop_listening();
    rig.start();
    auto outcome = rig.join();
    const auto& failure = failure_of(outcome);
    ASSERT_EQ(failure.typed.size(), 1u);
    const auto* connect = std::get_if<sig::ConnectFailed>(&failure.typed[0]);
    ASSERT_NE(connect, nullptr);
    // The refusal belongs to the TCP stage, before any TLS or WebSocket step, and the typed
    // failure has to keep that distinction.
    EXPECT_EQ(connect->stage, sig::ConnectStage::Tcp);
    EXPECT_EQ(connect->failure.kind, sig::ConnectFailure::Kind::Refused);
}

// A scripted backend of our own for what the stand-in backend never says.
struct OddBackend {
    // Declared before `backend`, which is given its address: members are built in order and
    // destroyed in reverse, so the certificates outlive their user.
    devbackend::TestPki pki = devbackend::make_test_pki({"IP:127.0.0.1"});
    devbackend::Backend backend{&pki};

    std::string url() { return "wss://127.0.0.1:" + std::to_string(backend.port()) + "/ws/agent"; }
};

TEST(Connection, HandshakeEdgeCasesOfTheBackendsAnswers) {
    // 32 bytes encode to 44 characters ending in one `=`, so the 43-character prefix used below
    // drops just the padding. 31 bytes also encode to 44 characters, ending in `==`, so the text
    // length cannot tell the two apart and only the decoded size can.
    const std::string nonce32 = base::base64_encode(std::array<std::uint8_t, 32>{});
    const std::string nonce31 = base::base64_encode(std::array<std::uint8_t, 31>{});
    struct Row {
        const char* name;
        std::string challenge;     // the first answer
        std::string ready;         // the second, when the first is a challenge
        std::string error_text;    // the failure's whole text, "" when the link is served
        bool close_1008 = false;   // the agent refuses with a close
    };
    const std::string ready = R"({"type":"agent_ready","protocol_version":1,"min_supported_protocol":1,"bindings":[]})";
    const std::vector<Row> rows = {
        {"31-byte nonce", R"({"type":"challenge","nonce":")" + nonce31 + R"("})", "",
         "signaling connect: the backend's challenge nonce is 31 bytes, not 32: refused unsigned", true},
        {"nonce without padding", R"({"type":"challenge","nonce":")" + nonce32.substr(0, 43) + R"("})", "", "", false},
        {"error for the challenge", R"({"type":"error","code":"invalid_pubkey","message":"no"})", "", "", false},
        {"pairing_code for agent_ready", R"({"type":"challenge","nonce":")" + nonce32 + R"("})",
         R"({"type":"pairing_code","code":"123456","expires_at":1})",
         "signaling connect: expected agent_ready, got pairing_code", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OddBackend odd;
        ConnectionRig rig;
        // The rig trusts the CA of its own server by default. This connection goes to the other
        // backend, so that one's CA has to replace it before `start`.
        rig.agent->link.trust = sig::ws::TlsTrust{false, odd.pki.ca_pem};
        rig.start(odd.url());
        ASSERT_EQ(odd.backend.read().kind, devbackend::ServerWs::Read::Kind::Text);  // agent_hello
        odd.backend.text(row.challenge);
        // Filled just for the rows that end with the first answer. It holds what the backend sees
        // next, which shows whether the agent signed anything.
        std::optional<devbackend::ServerWs::Read> after;
        // A row with a second answer gets past the challenge, so its `agent_auth` must be read
        // before that answer is sent.
        if (!row.ready.empty()) {
            ASSERT_EQ(odd.backend.read().kind, devbackend::ServerWs::Read::Kind::Text);  // agent_auth
            odd.backend.text(row.ready);
        } else {
            after = odd.backend.read();
        }
        auto outcome = rig.join();
        const auto& failure = failure_of(outcome);
        // An empty text skips the comparison of the whole message and nothing more. `failure_of`
        // has already required that the attempt failed, in these rows as well.
        if (!row.error_text.empty()) {
            EXPECT_EQ(failure.error.display(), row.error_text);
        }
        if (std::string_view(row.name) == "nonce without padding") {
            // The chain runs from the outermost context inwards: entry 0 is "signaling connect"
            // and entry 1 names the step that failed.
            EXPECT_EQ(failure.error.chain().at(1), "decode challenge nonce");
        }
        if (std::string_view(row.name) == "error for the challenge") {
            ASSERT_EQ(failure.typed.size(), 1u);
            EXPECT_EQ(std::get<sig::HandshakeRefused>(failure.typed[0]).code, "invalid_pubkey");
        }
        // The wrong nonce length is the one row in which the agent says why it leaves, with close
        // code 1008 and a reason. The other rows only have to end without another text frame.
        if (row.close_1008) {
            ASSERT_TRUE(after);
            EXPECT_EQ(after->kind, devbackend::ServerWs::Read::Kind::Closed);
            EXPECT_EQ(after->close_code, 1008);
            EXPECT_EQ(after->close_reason, "challenge nonce must be 32 bytes");
        } else if (after) {
            // Nothing signed: the next thing the backend sees is the end.
            EXPECT_NE(after->kind, devbackend::ServerWs::Read::Kind::Text);
        }
        EXPECT_EQ(rig.agent->link.counter, 0u);
        // The backend hangs up after the join, so its hanging up cannot be what made the attempt
        // fail.
        odd.backend.hang_up();
    }
}

TEST(Connection, TheProtocolWindowIsOnlyReported) {
    struct Row {
        std::uint32_t min_supported;
        std::uint32_t version;
        bool warned;
    };
    // The agent speaks version 1. A window of 1 to 2 contains it; with 2 to 3 it is below the
    // minimum; with a minimum of 1 and a version of 0 it is above the newest. The last two warn,
    // and all three are served.
    for (const Row row : {Row{1, 2, false}, Row{2, 3, true}, Row{1, 0, true}}) {
        SCOPED_TRACE(row.min_supported * 10 + row.version);
        devbackend::ServerOptions options;
        options.ready.min_supported_protocol = row.min_supported;
        options.ready.protocol_version = row.version;
        ConnectionRig rig(options);
        rig.start();
        ASSERT_TRUE(rig.server.wait_authenticated(1));
        // The hand-over comes after `agent_ready` has been handled. Without this wait, a count of
        // 0 in the unwarned row could just mean that the check ran too early.
        ASSERT_TRUE(base::testing::eventually([&] { return rig.logs->count("signaling link handed to the relay") == 1; }));
        EXPECT_EQ(rig.logs->count("this build's protocol is outside the backend's window"), row.warned ? 1u : 0u);
        rig.server.drop(devbackend::Drop::EndWithoutClose);
        // The warned rows end just as the others do, which shows that the mismatch did not cut the
        // link.
        EXPECT_TRUE(std::holds_alternative<O::Ended>(rig.join().v));
    }
}

TEST(Connection, CapabilityFlagsLastForTheConnection) {
    devbackend::ServerOptions options;
    // The pool is switched on and the party messages off, so one connection shows both the line
    // for a flag that is present and the line for one that is absent.
    options.ready.nonce_pool = true;
    options.ready.party = false;
    ConnectionRig rig(options);
    rig.start();
    ASSERT_TRUE(rig.server.wait_authenticated(1));
    ASSERT_TRUE(base::testing::eventually([&] { return rig.logs->count("signaling link handed to the relay") == 1; }));
    EXPECT_EQ(rig.logs->count("agent_ready: the server keeps a nonce pool; session_nonces go on this connection"), 1u);
    EXPECT_EQ(rig.logs->count("agent_ready: the server does not take the party messages (an older one); none sent"), 1u);
    EXPECT_EQ(rig.logs->count("agent_ready: the server does not take the grant token (an older one); none sent"), 1u);
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();
    // Read after the join, when the connection's task is over and no longer writes `keys`. The
    // flag was on during the connection, so false here means it was reset and not that it was
    // never set.
    EXPECT_FALSE(rig.agent->keys.nonce_pool);  // cleared at the end
}

TEST(Connection, AFatalErrorOnTheLiveLinkIsARefusalAndATransientOneIsNot) {
    ConnectionRig rig;
    rig.start();
    ASSERT_TRUE(rig.server.wait_authenticated(1));
    rig.server.refuse_live("device_blocked", "blocked by an admin");
    auto outcome = rig.join();
    // The same code during the handshake gives `Failed` with a typed `HandshakeRefused`. On a live
    // link it gives `Refused`, so callers have to handle both forms.
    const auto* refused = std::get_if<O::Refused>(&outcome.v);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code, "device_blocked");
    EXPECT_EQ(refused->message, "blocked by an admin");
    EXPECT_EQ(rig.logs->count("fatal error frame on the live connection: this connection is over; live sessions "
                              "carry on (their media is peer-to-peer)"),
              1u);
}

TEST(Connection, AConnectionDuringAGoodbyeHoldIsNotServed) {
    ConnectionRig rig;
    (void)goodbye::ask_goodbye(*rig.agent->goodbye, sig::GoodbyeReason::Sleep);
    // The goodbye was asked before there was a connection. The agent still completes the
    // handshake, but then uses the link to say the goodbye instead of serving it.
    rig.start();
    auto goodbye = rig.server.expect("agent_goodbye");
    ASSERT_TRUE(goodbye) << goodbye.error();
    EXPECT_EQ(goodbye->json["reason"], "sleep");
    auto outcome = rig.join();
    EXPECT_TRUE(std::holds_alternative<O::NotServed>(outcome.v));
    // The id is taken once the handshake succeeds, before it is decided whether to serve, so an
    // unserved link uses up a number while a refused handshake does not.
    EXPECT_EQ(rig.agent->link.counter, 1u);  // it took its id
    EXPECT_EQ(rig.logs->count("signaling link handed to the relay"), 0u);
    EXPECT_FALSE(rig.agent->keys.nonce_pool);
}

TEST(Connection, AStoppedRelayStopsTheAgent) {
    // With `false`, the relay stays in `agent->relay` instead of moving into a task, so the test
    // can destroy it while nothing else holds it.
    ConnectionRig rig({}, false);
    rig.agent->relay.reset();  // its receivers gone: the control channel is closed
    rig.start();
    // The backend is not told to drop anything: the agent has to notice the closed channel and end
    // the connection by itself.
    auto outcome = rig.join();
    EXPECT_TRUE(std::holds_alternative<O::RelayStopped>(outcome.v));
    EXPECT_EQ(rig.logs->count("the signaling relay has stopped: nothing can reach the backend; the agent stops"), 1u);
}

TEST(Connection, ClosedCommandsEndServing) {
    ConnectionRig rig;
    rig.start();
    ASSERT_TRUE(rig.server.wait_authenticated(1));
    // Waiting for the hand-over puts the connection in its serving loop, so it is that loop which
    // sees the commands close and not the set-up before it.
    ASSERT_TRUE(base::testing::eventually([&] { return rig.logs->count("signaling link handed to the relay") == 1; }));
    rig.control.reset();  // the only command sender
    auto outcome = rig.join();
    EXPECT_TRUE(std::holds_alternative<O::CommandsClosed>(outcome.v));
}

// The notice follows the switch the program read at its start, whatever
// the process's environment says now.
TEST(Connection, TheCalibrationNoticeFollowsTheProgramsSwitch) {
    const std::string notice =
        "CALIBRATION MODE: the quality ladder is disabled and the operating point is swept on a script. Per-frame "
        "logging is on. Unset HALVERN_CALIBRATE for normal use.";
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        // The environment is set to the opposite of the switch in both rounds. Code that read the
        // variable would give no notice when on and one when off, so both rounds would fail.
        if (on) {
            ::unsetenv("HALVERN_CALIBRATE");
        } else {
            ::setenv("HALVERN_CALIBRATE", "1", 1);
        }
        ConnectionRig rig;
        // Set before `start`, because the connection's task reads the agent's state from then on.
        rig.agent->link.calibration = on;
        rig.start();
        ASSERT_TRUE(rig.wait_handed_to_relay());
        const auto lines = rig.logs->find(log::Level::Warn, notice);
        // Stops the test before `lines[0]` is read from an empty result. In the off round, zero
        // lines mean something because the link has already been handed over.
        ASSERT_EQ(lines.size(), on ? 1u : 0u);
        if (on) {
            EXPECT_EQ(lines[0].field_text("points"), "24");
            EXPECT_EQ(lines[0].field_text("seconds"), "192");
        }
        rig.server.drop(devbackend::Drop::GoingAway);
        (void)rig.join();
    }
    ::unsetenv("HALVERN_CALIBRATE");
}

}  // namespace
}  // namespace halvern::core::agent::testing

namespace halvern::core::agent::testing {
namespace {

// A fingerprint read the test finishes when it wants.
struct HeldRead {
    // Guards `done` and `value`, which the test thread writes and the reading thread waits for.
    std::mutex mutex;
    std::condition_variable changed;
    // Kept apart from `value` because an empty value is a valid result: it means that the read
    // ended and found nothing.
    bool done = false;
    std::optional<hw::HwIdentity> value;

    void finish(std::optional<hw::HwIdentity> v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
        done = true;
        changed.notify_all();
    }
    // Blocks its thread until `finish` is called, so each test that starts a read must also finish
    // it, or the thread stays parked.
    std::optional<hw::HwIdentity> wait() {
        std::unique_lock lock(mutex);
        // The predicate covers a `finish` that came before the wait began, as well as wake-ups
        // without a cause.
        changed.wait(lock, [&] { return done; });
        return value;
    }
};

const hw::HwIdentity kHw{"h4sh-of-the-pc-parts-in-base64url-43-chars", false, 2};

struct FingerprintRig : ConnectionRig {
    // Shared with the closure below. This member is destroyed before the base rig stops the
    // runtime, so a read still blocked at that moment needs its own share to keep the mutex alive.
    std::shared_ptr<HeldRead> read = std::make_shared<HeldRead>();

    FingerprintRig() {
        agent->link.read_fingerprint = [r = read] { return r->wait(); };
        // The read begins during construction, so its two-second window is counted from here and
        // not from the first `start`.
        start_fingerprint_read(*agent, runtime.executor());
    }
    // Uses `EXPECT` because `ASSERT` cannot return from a function with a result. A missing hello
    // is recorded as a failure and gives a null json, so the caller can go on.
    nlohmann::json hello_of_next_connection() {
        auto hello = server.expect("agent_hello");
        EXPECT_TRUE(hello) << hello.error();
        return hello ? hello->json : nlohmann::json{};
    }
    // Waits for a total of one handshake, so it fits the first connection of a rig. A later one
    // has to wait for its own number, as the slow-read test does with 2.
    void end_connection() {
        EXPECT_TRUE(server.wait_authenticated(1));
        server.drop(devbackend::Drop::Reset);
        (void)join();
    }
};

TEST(Fingerprint, AReadThatFinishesWithinTwoSecondsOfItsStartIsInTheFirstHello) {
    FingerprintRig rig;
    // Uses up 200 ms of the window before the connection starts, so 1800 ms should be left. A wait
    // counted from the connection's start would show the full 2 s.
    rig.timers.advance(200ms);
    rig.start();
    // The connection waits for the read until 2 s after it began.
    ASSERT_TRUE(base::testing::eventually([&] { return rig.timers.next_deadline() == rig.clock.now() + 1800ms; }));
    // Now 1500 ms have passed since the read began, 500 ms short of the limit. The hello can only
    // be released by the read finishing, because the clock does not move again before it is sent.
    rig.timers.advance(1300ms);
    rig.read->finish(kHw);
    auto hello = rig.hello_of_next_connection();
    EXPECT_EQ(hello["hw"]["hash"], kHw.hash);
    EXPECT_EQ(hello["hw"]["parts"], 2);
    EXPECT_EQ(rig.logs->count("hw: the fingerprint is read; every hello from now on carries it"), 1u);
    rig.end_connection();
}

TEST(Fingerprint, ASlowReadIsLeftForALaterHelloAndNeverWaitedForOnceSettled) {
    FingerprintRig rig;
    rig.start();
    ASSERT_TRUE(base::testing::eventually([&] { return rig.timers.next_deadline() == rig.clock.now() + 2s; }));
    // Lands exactly on the limit while the read is still blocked, which releases the hello without
    // `hw`.
    rig.timers.advance(2s);
    auto first = rig.hello_of_next_connection();
    EXPECT_FALSE(first.contains("hw"));
    EXPECT_EQ(rig.logs->count("hw: the fingerprint is not read yet: this hello goes without it, a later one carries it"),
              1u);
    rig.end_connection();

    // Brings the time to 5 s after the read began, well past the window, so the second connection
    // has nothing left to wait for.
    rig.timers.advance(3s);
    rig.read->finish(kHw);
    // No busy thread means that the read has returned its value. Starting earlier could find it
    // unfinished, and the second hello would then go without it too.
    ASSERT_TRUE(base::testing::eventually([&] { return rig.runtime.blocking().busy() == 0; }));
    rig.start();  // the wait's end has passed: only a finished read is taken
    auto second = rig.hello_of_next_connection();
    EXPECT_EQ(second["hw"]["hash"], kHw.hash);
    ASSERT_TRUE(rig.server.wait_authenticated(2));
    rig.server.drop(devbackend::Drop::Reset);
    (void)rig.join();
    EXPECT_TRUE(rig.agent->link.fingerprint.settled);
}

TEST(Fingerprint, NothingReadMeansEveryHelloGoesWithout) {
    FingerprintRig rig;
    // Finished before the first connection with an empty value, so the hello needs no clock
    // advance.
    rig.read->finish(std::nullopt);
    ASSERT_TRUE(base::testing::eventually([&] { return rig.runtime.blocking().busy() == 0; }));
    rig.start();
    auto hello = rig.hello_of_next_connection();
    EXPECT_FALSE(hello.contains("hw"));
    EXPECT_EQ(rig.logs->count("hw: the fingerprint is read; every hello from now on goes without it (no part of the "
                              "PC could be read)"),
              1u);
    rig.end_connection();
    // Settled even without a value: having nothing to report is a final answer, so later
    // connections do not wait for it again.
    EXPECT_TRUE(rig.agent->link.fingerprint.settled);
}

TEST(LiveBackend, ANewerConnectionOfTheDeviceReplacesTheOlder) {
    devbackend::ServerOptions options;
    options.live = true;
    ConnectionRig first(options);
    first.start();
    ASSERT_TRUE(first.server.wait_authenticated(1));
    // A second process with the same identity, to the same backend.
    ConnectionRig second;
    // The second rig has a server of its own, but this agent dials the first one, so it needs the
    // first server's CA.
    second.agent->link.trust = first.agent->link.trust;
    second.start(first.server.url());
    // Both handshakes are counted by the first rig's server, so the newer agent is number 2 there.
    ASSERT_TRUE(first.server.wait_authenticated(2));
    auto outcome = first.join();
    const auto* refused = std::get_if<O::Refused>(&outcome.v);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->code, "replaced");
    // The newer one is served; it asks for a pairing code and gets one. A
    // pairing request is stale across a reconnect, so the relay drops it
    // until the agent's side has the link up, and the backend counts the
    // hello before that. Both agents log into every capture, so a line
    // cannot tell whose link is up: a frame that the newer link's serving
    // loop sent can.
    ASSERT_TRUE(base::testing::eventually([&] {
        // A copy of the frames so far. The first one belongs to the older connection, which was
        // authenticated before the newer agent started, so a different connection id marks the
        // newer one.
        const auto frames = first.server.frames();
        if (frames.empty()) return false;
        const auto newer = [&](const devbackend::AgentFrame& f) { return f.connection != frames.front().connection; };
        return std::any_of(frames.begin(), frames.end(),
                           [&](const auto& f) { return newer(f) && f.kind() == "device_name"; });
    }));
    EXPECT_TRUE(relay::send_or_hold(second.agent->outbox, AgentToServer{AgentToServer::RequestPairing{}}));
    EXPECT_TRUE(first.server.expect("request_pairing"));
    // Closes the round trip: the request reached the backend above, and here its answer must have
    // been dispatched by an agent. The older agent has ended by now and never asked for a code.
    EXPECT_TRUE(base::testing::eventually([&] {
        for (const auto& r : second.logs->containing("signaling message")) {
            if (r.field_text("kind") == "pairing_code") return true;
        }
        return false;
    }));
    first.server.drop(devbackend::Drop::Reset);
    EXPECT_TRUE(std::holds_alternative<O::Ended>(second.join().v));
}

}  // namespace
}  // namespace halvern::core::agent::testing

namespace halvern::core::agent::testing {
namespace {

TEST(ConnectionEnd, AStalledBackendEndsTheLinkAtTheSilenceLimit) {
    ConnectionRig rig;
    rig.start();
    ASSERT_TRUE(rig.server.wait_authenticated(1));
    ASSERT_TRUE(base::testing::eventually([&] { return rig.logs->count("signaling link handed to the relay") == 1; }));
    rig.server.stall(true);
    // Each poll moves the clock by 5 s and leaves real time between the steps, so the agent's
    // tasks can run and arm their next deadlines. The loop ends when the link does, so the test
    // does not depend on the exact limit.
    ASSERT_TRUE(base::testing::eventually([&] {
        rig.timers.advance(5s);
        return rig.logs->count("backend closed the connection; live sessions carry on (their media is peer-to-peer) "
                               "and are re-announced on the next one") == 1;
    }));
    auto outcome = rig.join();
    const auto* ended = std::get_if<O::Ended>(&outcome.v);
    ASSERT_NE(ended, nullptr);
    // The log line is the same as for a close by the backend, so only `why` tells a silent link
    // from a closed one.
    EXPECT_EQ(ended->link.why, sig::PumpEnd::Silence);
    EXPECT_EQ(reconnect::verdict_of_link(ended->link, true).weight, entry::PathWeight::Decisive);
    // Lifted before the rig is destroyed, so the server is not stalled while the destructor shuts
    // it down.
    rig.server.stall(false);
}

TEST(ConnectionEnd, TheExitGoodbyeIsConfirmedAndTheEndNamesItsReason) {
    ConnectionRig rig;
    rig.start();
    ASSERT_TRUE(rig.server.wait_authenticated(1));
    ASSERT_TRUE(base::testing::eventually([&] { return rig.logs->count("signaling link handed to the relay") == 1; }));
    // Called from the test's thread while the agent runs on the runtime, and returns once the
    // goodbye is settled. The link is already up, so the result is `Confirmed` and the connection
    // counts as served, unlike the goodbye asked before connecting.
    auto said = goodbye::ask_goodbye(*rig.agent->goodbye, sig::GoodbyeReason::Quit);
    EXPECT_EQ(said.kind, goodbye::GoodbyeOutcome::Kind::Confirmed);
    auto goodbye = rig.server.expect("agent_goodbye");
    ASSERT_TRUE(goodbye) << goodbye.error();
    EXPECT_EQ(goodbye->json["reason"], "quit");
    // No drop is scripted here: the goodbye itself brings the connection to its end.
    auto outcome = rig.join();
    EXPECT_TRUE(std::holds_alternative<O::Ended>(outcome.v));
    auto lines = rig.logs->find("halvern_core::agent",
                                "the connection closed after this agent's goodbye; live sessions carry on while the "
                                "process does (their media is peer-to-peer)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("reason"), "quit");
}

}  // namespace
}  // namespace halvern::core::agent::testing
