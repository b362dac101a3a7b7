#include "transport/signaling/failures.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "transport/signaling/message_log.hpp"
#include "transport/signaling/pump/pump_end.hpp"

namespace halvern::transport::signaling {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "halvern_transport::signaling";

TEST(ConnectFailed, RecordTextAndLog) {
    log::ScopedCapture cap;
    base::Instant start{};
    auto f = classify_connect_failure("wss://h/ws/agent", start, start + 1234ms, ConnectStage::Upgrade,
                                      ConnectFailure::http_status(403), SocketAddress::from_ip("127.0.0.1", 443),
                                      "HTTP error: 403 Forbidden");
    EXPECT_EQ(f.elapsed, 1234ms);
    EXPECT_EQ(f.text(), "ws connect to wss://h/ws/agent (upgrade status, 1234 ms): HTTP error: 403 Forbidden");
    EXPECT_EQ(f.fields_text(),
              "ConnectFailed { url: \"wss://h/ws/agent\", stage: Upgrade, failure: Status(403), elapsed: 1234ms, "
              "peer: Some(127.0.0.1:443), detail: \"HTTP error: 403 Forbidden\" }");
    auto lines = cap->find(kTarget, "signaling: opening the connection failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].field_text("stage"), "upgrade");
    EXPECT_EQ(lines[0].field_text("failure"), "status");
    EXPECT_EQ(lines[0].field_text("status"), "403");
    EXPECT_EQ(lines[0].field_text("peer"), "127.0.0.1:443");
    EXPECT_EQ(lines[0].field_text("elapsed_ms"), "1234");

    cap->clear();
    auto early = classify_connect_failure("ws://h", start + 5ms, start, ConnectStage::Dns,
                                          ConnectFailure::of(ConnectFailure::Kind::Other), std::nullopt,
                                          "the address has no host");
    EXPECT_EQ(early.elapsed, base::Duration::zero());
    auto line = cap->find(kTarget, "signaling: opening the connection failed").at(0);
    EXPECT_EQ(line.field_text("peer"), "-");
    EXPECT_EQ(line.field_text("status"), "-");
    EXPECT_EQ(early.fields_text().find("peer: None"), early.fields_text().find("peer: None"));
}

TEST(ConnectFailed, SocketErrorKinds) {
    using K = ConnectFailure::Kind;
    struct Row {
        std::errc e;
        K kind;
    };
    const Row rows[] = {
        {std::errc::connection_refused, K::Refused},       {std::errc::connection_reset, K::Reset},
        {std::errc::connection_aborted, K::Reset},         {std::errc::broken_pipe, K::Reset},
        {std::errc::host_unreachable, K::Unreachable},     {std::errc::network_unreachable, K::Unreachable},
        {std::errc::address_not_available, K::Unreachable}, {std::errc::network_down, K::Unreachable},
        {std::errc::timed_out, K::Timeout},                {std::errc::permission_denied, K::Other},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::make_error_code(row.e).message());
        EXPECT_EQ(classify_socket_error(std::make_error_code(row.e)), row.kind);
    }
}

TEST(HandshakeValues, Texts) {
    HandshakeSilent silent{"challenge", 10s, 0};
    EXPECT_EQ(silent.text(),
              "the backend said nothing for 10000 ms while this agent waited for challenge (0 frame(s) heard since the "
              "upgrade): the connection delivers nothing");
    EXPECT_EQ(silent.fields_text(), "HandshakeSilent { awaiting: \"challenge\", silent_for: 10000ms, frames: 0 }");

    log::ScopedCapture cap;
    auto refused = on_handshake_error("device_blocked", std::string("blocked \"by\" admin\n"), "agent_ready");
    EXPECT_EQ(refused.text(),
              "the backend refused the handshake while this agent waited for agent_ready: device_blocked "
              "Some(\"blocked \\\"by\\\" admin\\n\")");
    auto bare = on_handshake_error("replaced", std::nullopt, "challenge");
    EXPECT_EQ(bare.text(), "the backend refused the handshake while this agent waited for challenge: replaced None");
    auto lines = cap->find(kTarget, "handshake answered with an error frame");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("message"), "-");
    EXPECT_EQ(lines[1].field_text("awaiting"), "challenge");
}

TEST(WriteJudgement, EachOutcome) {
    log::ScopedCapture cap;
    EXPECT_FALSE(judge_write_outcome(WriteOutcome::written(), "sdp", "s1", 10s));
    EXPECT_TRUE(cap->records().empty());

    EXPECT_EQ(judge_write_outcome(WriteOutcome::failed(base::Error("ws send: Broken pipe")), "ice", "s1", 10s),
              PumpEnd::SendFailed);
    auto failed = cap->find(log::Level::Warn, "signaling send failed: ws send: Broken pipe");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field_text("session"), "s1");

    EXPECT_EQ(judge_write_outcome(WriteOutcome::timed_out(10001ms), "pong", std::nullopt, 10s), PumpEnd::SendTimeout);
    auto timed = cap->find(log::Level::Warn,
                           "signaling: a write did not finish within the send limit (the path takes nothing more "
                           "from this agent): the connection is given up and a reconnect follows");
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_EQ(timed[0].field_text("session"), "-");
    EXPECT_EQ(timed[0].field_text("waited_ms"), "10001");
    EXPECT_EQ(timed[0].field_text("send_limit_ms"), "10000");

    EXPECT_EQ(judge_write_outcome(WriteOutcome::silent(3s), "ws_pong", std::nullopt, 10s), PumpEnd::Silence);
    auto silent = cap->find(log::Level::Info,
                            "the backend has said nothing for the silence limit while a write was pending: the "
                            "connection is taken as dead");
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].field_text("kind"), "ws_pong");
    EXPECT_EQ(pump_end_cause(PumpEnd::Silence), "the backend went silent");
    EXPECT_EQ(pump_end_cause(PumpEnd::SendFailed), "send failed");
    EXPECT_EQ(pump_end_cause(PumpEnd::SendTimeout), "send timed out");
}

TEST(MessageLog, LevelsAndPeek) {
    log::ScopedCapture cap;
    log_signaling_message("in", "ping", std::nullopt);
    log_signaling_message("out", "pong", std::nullopt);
    log_signaling_message("out", "sdp", "s1");
    auto lines = cap->find(kTarget, "signaling message");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, log::Level::Trace);
    EXPECT_EQ(lines[1].level, log::Level::Trace);
    EXPECT_EQ(lines[2].level, log::Level::Debug);
    EXPECT_EQ(lines[0].field_text("session"), "-");
    EXPECT_EQ(lines[2].field_text("dir"), "out");

    EXPECT_EQ(peek_message_type(R"({"type":"sdp"})"), "sdp");
    EXPECT_EQ(peek_message_type("{\"type\":\"sdp\"} \n "), "sdp");
    EXPECT_EQ(peek_message_type(R"({"type":"sdp"} x)"), "?");
    EXPECT_EQ(peek_message_type("not json"), "?");
    EXPECT_EQ(peek_message_type(R"(["sdp"])"), "?");
    EXPECT_EQ(peek_message_type(R"({"kind":"sdp"})"), "?");
    EXPECT_EQ(peek_message_type(R"({"type":7})"), "?");
}

}  // namespace
}  // namespace halvern::transport::signaling
