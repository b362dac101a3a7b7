#include "transport/signaling/messages/agent_message.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace halvern::transport::signaling {
namespace {

using A = AgentToServer;

std::string text(A::Variant v) {
    std::string out;
    auto r = serialize_agent_message(A{std::move(v)}, out);
    EXPECT_TRUE(r.has_value());
    return out;
}

SessionStats stats() {
    SessionStats s;
    s.duration_ms = 61000;
    s.source_w = 1920;
    s.source_h = 1080;
    s.frames_captured = 10;
    s.frames_encoded = 9;
    s.frames_dropped_stale = 1;
    s.frames_dropped_paced = 0;
    s.frames_skipped_encoder = 0;
    s.encode_ms_avg = 3.0;
    s.encode_ms_max = std::numeric_limits<double>::quiet_NaN();
    s.bytes_sent = 123456;
    s.lowest_height = 720;
    s.quality_changes = 2;
    s.encode_errors = 0;
    return s;
}

TEST(AgentMessage, WholeTexts) {
    struct Row {
        A::Variant message;
        std::string_view json;
    };
    A::AgentHello bare;
    bare.device_id = "d";
    bare.pubkey = "cHVi";
    A::AgentHello full = bare;
    full.build = AgentBuildInfo{"1.2.3", "abc", BuildChannel::Dev, true};
    full.boot_id = "b";
    full.last_exit = AgentLastExit{LastExitKind::Unknown, std::nullopt};
    full.hw = HwIdentity{"h", false, 3};
    SessionSummary empty_summary;
    SessionSummary summary;
    summary.rung_s = std::map<std::string, double>{{"720p30", 12.5}, {"1080p60", 1e21}, {"Z", 3}};
    summary.episodes = std::vector<SummaryEpisode>{{EpisodeKind::PathChange, 5, std::nullopt, "relay"}};
    summary.input = InputCounts{1, 2, 3, 4, 5};
    summary.input_path = InputPath::SendInput;
    summary.encode_ms_p95 = std::numeric_limits<double>::infinity();
    summary.key_mode = AdmissionMode::Observe;
    auto with_estimate = stats();
    with_estimate.estimate_kbps = 0;
    with_estimate.bg_holds = 1;
    with_estimate.summary = empty_summary;
    auto with_summary = stats();
    with_summary.summary = summary;

    const Row rows[] = {
        {A::Pong{}, R"({"type":"pong"})"},
        {A::RequestPairing{}, R"({"type":"request_pairing"})"},
        {A::PairingCancel{}, R"({"type":"pairing_cancel"})"},
        {A::AgentGoodbye{GoodbyeReason::Sleep}, R"({"type":"agent_goodbye","reason":"sleep"})"},
        {A::KeyMode{AdmissionMode::Observe}, R"({"type":"key_mode","mode":"observe"})"},
        {bare, R"({"type":"agent_hello","protocol_version":1,"device_id":"d","pubkey":"cHVi"})"},
        {full,
         R"({"type":"agent_hello","protocol_version":1,"device_id":"d","pubkey":"cHVi",)"
         R"("build":{"version":"1.2.3","commit":"abc","channel":"dev","dirty":true},"boot_id":"b",)"
         R"("last_exit":{"kind":"unknown"},"hw":{"hash":"h","vm":false,"parts":3}})"},
        {A::AgentAuth{"sig=="}, R"({"type":"agent_auth","signature":"sig=="})"},
        {A::PairResponse{"r", true, std::nullopt, Role::Guest, "k"},
         R"({"type":"pair_response","request_id":"r","accept":true,"role":"guest","key_id":"k"})"},
        {A::SessionNonces{3, {}}, R"({"type":"session_nonces","batch":3,"nonces":[]})"},
        {A::SessionNonces{4, {"a", "b"}}, R"({"type":"session_nonces","batch":4,"nonces":["a","b"]})"},
        {A::PartyState{}, R"({"type":"party_state","parties":[]})"},
        {A::PartyState{{{"p", "l"}, {"q", "m"}}},
         R"({"type":"party_state","parties":[{"party_id":"p","leader":"l"},{"party_id":"q","leader":"m"}]})"},
        {A::PartyAck{"p", PartyOp::Leave, PartyResult::BadSig},
         R"({"type":"party_ack","party_id":"p","op":"leave","result":"bad_sig"})"},
        {A::Unbind{-42}, R"({"type":"unbind","telegram_user_id":-42})"},
        {A::OwnerRequest{OwnerRequestKind::UnbindOwner, 7},
         R"({"type":"owner_request","kind":"unbind_owner","telegram_user_id":7})"},
        {A::Sdp{"s", SdpType::Answer, "v=0\r\n"}, R"({"type":"sdp","session_id":"s","sdp_type":"answer","sdp":"v=0\r\n"})"},
        {A::Ice{"s", IceCandidate{"candidate:1", std::nullopt, std::nullopt, std::nullopt}},
         R"({"type":"ice","session_id":"s","candidate":{"candidate":"candidate:1"}})"},
        {A::Ice{"s", IceCandidate{"c", "0", 0, "u"}},
         R"({"type":"ice","session_id":"s","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"}})"},
        {A::SessionEnd{"s", std::nullopt, std::nullopt}, R"({"type":"session_end","session_id":"s"})"},
        {A::SessionEnd{"s", "unbound", SessionEndDetail{}}, R"({"type":"session_end","session_id":"s","reason":"unbound","detail":{}})"},
        {A::SessionEnd{"s", std::nullopt,
                       SessionEndDetail{std::nullopt, "ice", std::nullopt, 120, std::nullopt, "relay", "udp",
                                        AdmissionMode::Strict}},
         R"({"type":"session_end","session_id":"s","detail":{"stage":"ice","dtls_after_ice_ms":120,)"
         R"("pair_remote_kind":"relay","relay_transport":"udp","key_mode":"strict"}})"},
        {A::SessionStats{"s", stats(), false},
         R"({"type":"session_stats","session_id":"s","stats":{"duration_ms":61000,"source_w":1920,"source_h":1080,)"
         R"("frames_captured":10,"frames_encoded":9,"frames_dropped_stale":1,"frames_dropped_paced":0,)"
         R"("frames_skipped_encoder":0,"encode_ms_avg":3.0,"encode_ms_max":null,"bytes_sent":123456,)"
         R"("lowest_height":720,"quality_changes":2,"estimate_kbps":null,"encode_errors":0}})"},
        {A::SessionStats{"s", with_estimate, true},
         R"({"type":"session_stats","session_id":"s","stats":{"duration_ms":61000,"source_w":1920,"source_h":1080,)"
         R"("frames_captured":10,"frames_encoded":9,"frames_dropped_stale":1,"frames_dropped_paced":0,)"
         R"("frames_skipped_encoder":0,"encode_ms_avg":3.0,"encode_ms_max":null,"bytes_sent":123456,)"
         R"("lowest_height":720,"quality_changes":2,"estimate_kbps":0,"encode_errors":0,"bg_holds":1,"summary":{}},"final":true})"},
        {A::SecureDesktopOngoing{"s", SecureDesktopKind::Uac, 1700000000000},
         R"({"type":"secure_desktop_ongoing","session_id":"s","desktop":"uac","at":1700000000000})"},
        {A::DeviceName{"q\"b\\n\n\x01/é"}, "{\"type\":\"device_name\",\"name\":\"q\\\"b\\\\n\\n\\u0001/é\"}"},
        {A::AgentEvent{R"({"at":1700000000000,"kind":"pc_setting_changed","key":"autostart","value":true})"},
         R"({"type":"agent_event","at":1700000000000,"kind":"pc_setting_changed","key":"autostart","value":true})"},
        {A::AgentEvent{"{}"}, R"({"type":"agent_event"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(text(row.message), row.json);
    }

    std::string summary_text = text(A::SessionStats{"s", with_summary, true});
    EXPECT_NE(summary_text.find(R"("summary":{"rung_s":{"1080p60":1e21,"720p30":12.5,"Z":3.0},)"
                                R"("episodes":[{"kind":"path_change","at_ms":5,"code":"relay"}],"encode_ms_p95":null,)"
                                R"("input":{"abs":1,"rel":2,"buttons":3,"keys":4,"text":5},"input_path":"sendinput",)"
                                R"("key_mode":"observe"}},"final":true})"),
              std::string::npos)
        << summary_text;
}

TEST(AgentMessage, AppendsToTheBufferAndRefusesABrokenEventBody) {
    std::string out = "x";
    ASSERT_TRUE(serialize_agent_message(A{A::Pong{}}, out).has_value());
    EXPECT_EQ(out, R"(x{"type":"pong"})");
    std::string broken;
    auto r = serialize_agent_message(A{A::AgentEvent{"[1]"}}, broken);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "agent_event: the event's text is not a JSON object");
}

TEST(AgentMessage, KindsAndSessions) {
    EXPECT_EQ(A{A::SecureDesktopOngoing{}}.kind(), "secure_desktop_ongoing");
    EXPECT_EQ(A{A::AgentHello{}}.kind(), "agent_hello");
    EXPECT_EQ(A{A::OwnerRequestCancel{}}.kind(), "owner_request_cancel");
    EXPECT_EQ(message_session(A{A::SessionStats{"s9", {}, false}}), "s9");
    EXPECT_EQ(message_session(A{A::SecureDesktopOngoing{"s8", {}, 0}}), "s8");
    EXPECT_FALSE(message_session(A{A::PairResponse{}}));
}

}  // namespace
}  // namespace halvern::transport::signaling
