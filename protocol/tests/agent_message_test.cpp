#include "protocol/agent_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace halvern::protocol {
namespace {

using namespace agent;

std::string text_of(const AgentDataMessage& m) {
    auto t = encode_agent_data_message(m);
    EXPECT_TRUE(t.has_value());
    return t ? *t : std::string();
}

Heartbeat calm_heartbeat() {
    Heartbeat hb;
    hb.seq = 12;
    hb.since_capture_ms = 40;
    hb.since_encode_ms = 41;
    hb.h = 1080;
    hb.fps = 30;
    hb.rel_exact = true;
    hb.vis_ok = true;
    return hb;
}

TEST(AgentDataMessage, Texts) {
    struct Row {
        std::string name;
        AgentDataMessage message;
        std::string text;
    };
    auto hb = [](auto change) {
        Heartbeat h = calm_heartbeat();
        change(h);
        return h;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {"calm heartbeat", calm_heartbeat(),
         R"({"t":"hb","seq":12,"state":"ok","since_capture_ms":40,"since_encode_ms":41,"still":false,"h":1080,)"
         R"("fps":30,"restarts":0,"rel_exact":true,"vis_ok":true})"},
        {"before the first frame", hb([](auto& h) {
             h.since_capture_ms.reset();
             h.since_encode_ms.reset();
             h.still = true;
         }),
         R"({"t":"hb","seq":12,"state":"ok","since_capture_ms":null,"since_encode_ms":null,"still":true,"h":1080,)"
         R"("fps":30,"restarts":0,"rel_exact":true,"vis_ok":true})"},
        {"every key of a heartbeat", hb([](auto& h) {
             h.state = PipelineState::Stalled;
             h.cause = PipelineCause::EncoderStalled;
             h.restarts = 3;
             h.net_stall = true;
             h.game = HeartbeatGame{GameWindowState::Unfocused, 1280, 720, true};
             h.no_driver = true;
             h.input_blocked = true;
             h.bg_hold = true;
             h.secure_desktop = SecureDesktopKind::Uac;
         }),
         R"({"t":"hb","seq":12,"state":"stalled","cause":"encoder_stalled","since_capture_ms":40,)"
         R"("since_encode_ms":41,"still":false,"h":1080,"fps":30,"restarts":3,"net_stall":true,"rel_exact":true,)"
         R"("game":{"state":"unfocused","w":1280,"h":720,"launching":true},"no_driver":true,"input_blocked":true,)"
         R"("vis_ok":true,"bg_hold":true,"secure_desktop":"uac"})"},
        {"game of unknown size", hb([](auto& h) {
             h.state = PipelineState::Restarting;
             h.cause = PipelineCause::CaptureLost;
             h.rel_exact = false;
             h.vis_ok = false;
             h.game = HeartbeatGame{};
         }),
         R"({"t":"hb","seq":12,"state":"restarting","cause":"capture_lost","since_capture_ms":40,)"
         R"("since_encode_ms":41,"still":false,"h":1080,"fps":30,"restarts":0,"game":{"state":"absent"}})"},
        {"cursor with ack", Cursor{41, 0.5, 0.25, 7u, false}, R"({"t":"cp","seq":41,"x":0.5,"y":0.25,"ack":7})"},
        {"cursor without ack, shown", Cursor{0, 1.0, 0, std::nullopt, false}, R"({"t":"cp","seq":0,"x":1.0,"y":0.0})"},
        {"hidden cursor", Cursor{18446744073709551615ull, 1e-7, 0.1 + 0.2, 4294967295u, true},
         R"({"t":"cp","seq":18446744073709551615,"x":1e-7,"y":0.30000000000000004,"ack":4294967295,"hidden":true})"},
        {"non-finite positions", Cursor{1, nan, -inf, std::nullopt, false}, R"({"t":"cp","seq":1,"x":null,"y":null})"},
        {"clipboard state", ClipboardState{true, PcClipboard::ToPcOnly}, R"({"t":"cb_state","on":true,"pc":"to_pc_only"})"},
        {"clipboard off", ClipboardState{false, PcClipboard::Unavailable},
         R"({"t":"cb_state","on":false,"pc":"unavailable"})"},
        {"clipboard chunk escaped", ClipboardChunk{5, 1, 3, "\"q\\\t\xC3\xA9/\x7F\x01\b\f\n\r"},
         "{\"t\":\"cb_pc\",\"id\":5,\"i\":1,\"n\":3,\"text\":\"\\\"q\\\\\\t\xC3\xA9/\x7F\\u0001\\b\\f\\n\\r\"}"},
        {"accepted text", ClipboardAck{3, true, std::nullopt}, R"({"t":"cb_ack","id":3,"ok":true})"},
        {"refused text", ClipboardAck{4, false, ClipboardAckWhy::TooLarge},
         R"({"t":"cb_ack","id":4,"ok":false,"why":"too_large"})"},
        {"refused for no known reason", ClipboardAck{4, false, std::nullopt}, R"({"t":"cb_ack","id":4,"ok":false})"},
        {"key status, bare", KeyStatus{"k1", VerdictCode::Signed, std::nullopt, std::nullopt, AdmissionMode::Observe},
         R"({"t":"ks","kid":"k1","verdict":"signed","mode":"observe"})"},
        {"key status, full",
         KeyStatus{"k2", VerdictCode::FingerprintChanged, "seen on another PC", KeySourceKind::FirstUse,
                   AdmissionMode::Strict},
         R"({"t":"ks","kid":"k2","verdict":"fingerprint_changed","detail":"seen on another PC","admit":"first_use",)"
         R"("mode":"strict"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(text_of(row.message), row.text);
    }
}

TEST(AgentDataMessage, EveryEnumeratedValueHasItsText) {
    auto all = [](auto last, auto name_of) {
        std::string joined;
        for (int i = 0; i <= static_cast<int>(last); ++i) {
            if (i) joined += ",";
            joined += name_of(static_cast<decltype(last)>(i));
        }
        return joined;
    };
    auto w = [](auto v) { return std::string(wire_text(v)); };
    EXPECT_EQ(all(PipelineState::Failed, w), "ok,restarting,stalled,failed");
    EXPECT_EQ(all(PipelineCause::EncoderStalled, w), "capture_lost,capture_stalled,encoder_error,encoder_stalled");
    EXPECT_EQ(all(GameWindowState::Shown, w), "absent,starting,minimized,unfocused,shown");
    EXPECT_EQ(all(SecureDesktopKind::Other, w), "uac,lock,other");
    EXPECT_EQ(all(PcClipboard::Unavailable, w), "ready,to_pc_only,unavailable");
    EXPECT_EQ(all(ClipboardAckWhy::Failed, w), "off,too_large,malformed,failed");
    EXPECT_EQ(all(VerdictCode::KeyListDamaged, w),
              "signed,nonce_stale,key_required,key_unknown,key_unconfirmed,admit_refused,key_revoked,proof_invalid,"
              "fingerprint_changed,key_list_damaged");
    EXPECT_EQ(all(KeySourceKind::Party, w), "pair,endorse,grant,recover,first_use,party");
    EXPECT_EQ(all(AdmissionMode::Strict, w), "observe,strict");
}

// The viewer's chunks and the agent's carry the same record: what the agent
// writes as "cb_pc" reads back as that record when tagged "cb_set".
TEST(AgentDataMessage, ClipboardChunkReadsBack) {
    const ClipboardChunk chunk{9, 0, 1, "tab\there \"quoted\" \xF0\x9F\x98\x80"};
    std::string text = text_of(chunk);
    text.replace(text.find("cb_pc"), 5, "cb_set");
    auto back = decode_input_message(text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(std::get<ClipboardChunk>(*back), chunk);
}

}  // namespace
}  // namespace halvern::protocol
