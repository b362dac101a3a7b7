#include "transport/signaling/messages/server_message.hpp"

#include <gtest/gtest.h>

namespace halvern::transport::signaling {
namespace {

using S = ServerToAgent;

S read(std::string_view text) {
    auto m = deserialize_server_message(text);
    EXPECT_TRUE(m.has_value()) << text << "\n  " << (m ? "" : m.error());
    return m ? *m : S{};
}

TEST(ServerMessage, TagMayStandAnywhereAndUnknownMembersAreSkipped) {
    EXPECT_TRUE(read(R"({"type":"ping"})").is<S::Ping>());
    EXPECT_TRUE(read(R"({"a":1,"type":"ping","b":{"c":[1,{"d":null}]},"a":2})").is<S::Ping>());
    EXPECT_TRUE(read(R"(["ping"])").is<S::Ping>());
    EXPECT_TRUE(read("{\"type\":\"ping\"} \t\r\n ").is<S::Ping>());

    auto first = read(R"({"type":"challenge","nonce":"n"})");
    auto last = read(R"({"nonce":"n","type":"challenge"})");
    EXPECT_EQ(first.as<S::Challenge>().nonce, "n");
    EXPECT_EQ(last.as<S::Challenge>().nonce, "n");

    auto leave = read(R"({"type":"party_leave","party_id":"p1","extra":{"deep":{"x":[1]}},"extra":7})");
    EXPECT_EQ(leave.as<S::PartyLeave>().party_id, "p1");
    EXPECT_EQ(leave.kind(), "party_leave");
}

TEST(ServerMessage, OptionalMembersAbsentOrNull) {
    auto ready = read(R"({"type":"agent_ready","protocol_version":1,"min_supported_protocol":1,"bindings":[]})");
    const auto& r = ready.as<S::AgentReady>();
    EXPECT_EQ(r.protocol_version, 1u);
    EXPECT_TRUE(r.bindings.empty());
    EXPECT_FALSE(r.nonce_pool || r.grant_token || r.party || r.secure_desktop);
    auto nulls = read(
        R"({"type":"agent_ready","protocol_version":2,"min_supported_protocol":1,"bindings":[],)"
        R"("nonce_pool":null,"grant_token":true,"party":null,"secure_desktop":false})");
    EXPECT_FALSE(nulls.as<S::AgentReady>().nonce_pool.has_value());
    EXPECT_EQ(nulls.as<S::AgentReady>().grant_token, true);
    EXPECT_EQ(nulls.as<S::AgentReady>().secure_desktop, false);

    EXPECT_FALSE(read(R"({"type":"owner_changed"})").as<S::OwnerChanged>().telegram_user_id);
    EXPECT_FALSE(read(R"({"type":"owner_changed","telegram_user_id":null})").as<S::OwnerChanged>().telegram_user_id);
    EXPECT_EQ(read(R"({"type":"owner_changed","telegram_user_id":-5})").as<S::OwnerChanged>().telegram_user_id, -5);

    auto pr = read(R"({"type":"pair_request","request_id":"r","telegram_user_id":9,"username":null,"expires_at":1})");
    EXPECT_FALSE(pr.as<S::PairRequest>().username || pr.as<S::PairRequest>().first_name);
    EXPECT_FALSE(pr.as<S::PairRequest>().viewer_key);

    auto join = read(R"({"type":"party_join","join":null})");
    EXPECT_TRUE(join.as<S::PartyJoin>().join.value.is_null());

    auto added = read(R"({"type":"binding_added","telegram_user_id":7,"role":null})");
    EXPECT_TRUE(added.as<S::BindingAdded>().binding.parties.empty());
    EXPECT_FALSE(added.as<S::BindingAdded>().binding.role);

    auto err = read(R"({"type":"error","code":"bad_message"})");
    EXPECT_EQ(err.as<S::Error>().code, "bad_message");
    EXPECT_FALSE(err.as<S::Error>().message);

    auto sdp = read(R"({"type":"sdp","session_id":"s","sdp_type":"answer","sdp":"v=0"})");
    EXPECT_EQ(sdp.as<S::Sdp>().sdp_type, SdpType::Answer);
    EXPECT_EQ(sdp.session(), "s");
}

TEST(ServerMessage, EnumerationsAsStringOrSingleKeyObject) {
    auto role = [](std::string_view json) {
        return read(std::string(R"({"type":"binding_added","telegram_user_id":1,"role":)") + std::string(json) + "}")
            .as<S::BindingAdded>()
            .binding.role;
    };
    EXPECT_EQ(role(R"("owner")"), Role::Owner);
    EXPECT_EQ(role(R"({"guest":null})"), Role::Guest);
    EXPECT_EQ(role(R"({"guest":{}})"), Role::Guest);
    auto offer = read(R"({"type":"sdp","session_id":"s","sdp_type":{"offer":null},"sdp":"v=0"})");
    EXPECT_EQ(offer.as<S::Sdp>().sdp_type, SdpType::Offer);
}

TEST(ServerMessage, BindingViaIsOpen) {
    struct Row {
        std::string_view json;
        std::optional<BindingVia> via;
    };
    const std::string forty(40, 'x');
    std::string forty_wide;
    for (int i = 0; i < 40; ++i) forty_wide += "\xc3\xa9";  // "é"
    const Row rows[] = {
        {R"("invite")", BindingVia{BindingVia::Kind::Invite, ""}},
        {R"("party")", BindingVia{BindingVia::Kind::Party, ""}},
        {R"("pc_allow")", BindingVia{BindingVia::Kind::Other, "pc_allow"}},
        {R"("Invite")", BindingVia{BindingVia::Kind::Other, "Invite"}},
        {"7", BindingVia{BindingVia::Kind::Other, "7"}},
        {"true", BindingVia{BindingVia::Kind::Other, "true"}},
        {R"({"b":1,"a":[2.5],"b":3})", BindingVia{BindingVia::Kind::Other, R"({"a":[2.5],"b":3})"}},
        {"null", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        auto m = read(std::string(R"({"type":"binding_added","telegram_user_id":1,"via":)") + std::string(row.json) + "}");
        EXPECT_EQ(m.as<S::BindingAdded>().binding.via, row.via);
    }
    auto cut = read(R"({"type":"binding_added","telegram_user_id":1,"via":")" + forty + R"("})");
    EXPECT_EQ(cut.as<S::BindingAdded>().binding.via->other, std::string(32, 'x'));
    auto wide = read(R"({"type":"binding_added","telegram_user_id":1,"via":")" + forty_wide + R"("})");
    EXPECT_EQ(wide.as<S::BindingAdded>().binding.via->other, forty_wide.substr(0, 64));
    EXPECT_FALSE(read(R"({"type":"binding_added","telegram_user_id":1})").as<S::BindingAdded>().binding.via);
}

TEST(ServerMessage, JsonValuesKeptAsObjectModel) {
    auto m = read(
        R"({"type":"session_request","session_id":"s","telegram_user_id":1,)"
        R"("turn":{"urls":["turn:a"],"username":"u","credential":"c","extra":1},)"
        R"("quality_profile":{"v":1,"id":"p","v":2,"values":{"z":1,"a":{"k":1,"k":2}}}})");
    const auto& req = m.as<S::SessionRequest>();
    EXPECT_EQ(req.turn.urls, std::vector<std::string>{"turn:a"});
    EXPECT_EQ(req.key_id, std::nullopt);
    auto named = read(R"({"type":"session_request","session_id":"s","telegram_user_id":1,)"
                      R"("turn":{"urls":[],"username":"u","credential":"c"},"key_id":"k1"})");
    EXPECT_EQ(named.as<S::SessionRequest>().key_id, std::optional<std::string>("k1"));
    ASSERT_TRUE(req.quality_profile);
    auto expected = deserialize_server_message(
        R"({"type":"party_join","join":{"id":"p","v":2,"values":{"a":{"k":2},"z":1}}})");
    ASSERT_TRUE(expected);
    EXPECT_EQ(req.quality_profile->value, expected->as<S::PartyJoin>().join.value);
    EXPECT_EQ(req.quality_profile->value.as_object().front().first, "id");
}

TEST(ServerMessage, ArrayForms) {
    auto ice = read(R"(["ice","s1",{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"}])");
    EXPECT_EQ(ice.as<S::Ice>().session_id, "s1");
    EXPECT_FALSE(ice.as<S::Ice>().candidate.sdpMLineIndex);
    auto err = read(R"(["error","e"])");
    EXPECT_EQ(err.as<S::Error>().code, "e");
    EXPECT_FALSE(err.as<S::Error>().message);
    auto ors = read(R"(["owner_request_state",null,"pc_allow",5,"pending"])");
    EXPECT_EQ(ors.as<S::OwnerRequestState>().kind, OwnerRequestKind::PcAllow);
    EXPECT_FALSE(ors.as<S::OwnerRequestState>().request_id);
    auto binding = read(R"(["binding_added",5,null,"Ann"])");
    EXPECT_EQ(binding.as<S::BindingAdded>().binding.first_name, "Ann");
    EXPECT_FALSE(read(R"(["owner_changed",null])").as<S::OwnerChanged>().telegram_user_id);
    auto ready = read(R"(["agent_ready",1,1,[[7,"u","f","guest","party",["p"]]]])");
    EXPECT_EQ(ready.as<S::AgentReady>().bindings.at(0).parties, std::vector<std::string>{"p"});
}

TEST(ServerMessage, NestingLimitCountsTheMessage) {
    auto proof = [](int depth) {
        return R"({"type":"sdp","session_id":"s","sdp_type":"offer","sdp":"v=0","proof":)" +
               std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') +
               "}";
    };
    EXPECT_TRUE(deserialize_server_message(proof(126)).has_value());
    auto deep = deserialize_server_message(proof(127));
    ASSERT_FALSE(deep.has_value());
    EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column ")) << deep.error();
}

TEST(ServerMessage, RefusalTexts) {
    struct Row {
        std::string_view text, error;
    };
    const Row rows[] = {
        // The frame itself: with the position.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"null", "invalid type: null, expected internally tagged enum ServerToAgent at line 1 column 4"},
        {"7", "invalid type: integer `7`, expected internally tagged enum ServerToAgent at line 1 column 1"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ServerToAgent at line 1 column 6"},
        {"{}", "missing field `type` at line 1 column 2"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"type":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
        {R"({"type":"hello","nonce":)",
         "unknown variant `hello`, expected one of `challenge`, `agent_ready`, `pairing_code`, `pair_request`, "
         "`pair_cancelled`, `binding_added`, `binding_removed`, `owner_changed`, `owner_request_state`, `party_join`, "
         "`party_leave`, `session_request`, `sdp`, `ice`, `session_end`, `ping`, `error` at line 1 column 15"},
        {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
        {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
        {R"({"type":"ping")", "EOF while parsing an object at line 1 column 14"},
        {R"({"type":"ping",})", "trailing comma at line 1 column 16"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {"{\"type\":\"challenge\",\"nonce\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 31"},
        // Fields: no position.
        {R"({"type":"session_end","session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
        {R"({"type":"sdp","session_id":"s","sdp_type":"offer","sdp":"a","sdp":"b"})", "duplicate field `sdp`"},
        {R"({"type":"session_request","session_id":"s","telegram_user_id":1})", "missing field `turn`"},
        {R"({"type":"session_request","session_id":"s","telegram_user_id":1,"turn":{"urls":"turn:x","username":"u","credential":"c"}})",
         "invalid type: string \"turn:x\", expected a sequence"},
        {R"({"type":"session_request","session_id":"s","telegram_user_id":1,"turn":5})",
         "invalid type: integer `5`, expected struct TurnCreds"},
        {R"({"type":"session_request","session_id":"s","telegram_user_id":1,"turn":{"urls":[],"username":"u"}})",
         "missing field `credential`"},
        {R"({"type":"session_request","session_id":"s","telegram_user_id":"123","turn":5})",
         "invalid type: string \"123\", expected i64"},
        {R"({"type":"session_request","session_id":"s","telegram_user_id":123.0})",
         "invalid type: floating point `123.0`, expected i64"},
        {R"({"type":"session_request","session_id":"s","telegram_user_id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"type":"pairing_code","code":"c","expires_at":1.0})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"type":"agent_ready","protocol_version":-1,"min_supported_protocol":1,"bindings":[]})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"type":"agent_ready","protocol_version":4294967296,"min_supported_protocol":1,"bindings":[]})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"agent_ready","protocol_version":1,"min_supported_protocol":1,"bindings":null})",
         "invalid type: null, expected a sequence"},
        {R"({"type":"agent_ready","protocol_version":1,"min_supported_protocol":1})", "missing field `bindings`"},
        {R"({"type":"agent_ready","protocol_version":1,"min_supported_protocol":1,"bindings":[],"party":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"type":"agent_ready","protocol_version":1,"min_supported_protocol":1,"bindings":[{"telegram_user_id":1,"role":"Owner"}]})",
         "unknown variant `Owner`, expected `owner` or `guest`"},
        {R"({"type":"agent_ready","protocol_version":1,"min_supported_protocol":1,"bindings":[[5]]})",
         "invalid length 1, expected struct BindingInfo with 6 elements"},
        {R"({"type":"ice","session_id":"s","candidate":{"candidate":"c","sdpMLineIndex":65536}})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"type":"ice","session_id":"s","candidate":{"candidate":"c","sdpMLineIndex":-1}})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"type":"ice","session_id":"s","candidate":[]})", "invalid length 0, expected struct IceCandidate with 4 elements"},
        {R"({"type":"session_request","session_id":"s","telegram_user_id":1,"turn":[["u"],"n"]})",
         "invalid length 2, expected struct TurnCreds with 3 elements"},
        {R"({"type":"pair_request","request_id":"r","telegram_user_id":1,"username":5,"expires_at":1})",
         "invalid type: integer `5`, expected a string"},
        {R"({"type":"binding_added","telegram_user_id":1,"role":"admin"})",
         "unknown variant `admin`, expected `owner` or `guest`"},
        {R"({"type":"binding_added","telegram_user_id":1,"role":{"guest":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"type":"binding_added","telegram_user_id":1,"role":{}})", "invalid value: map, expected map with a single key"},
        {R"({"type":"binding_added","telegram_user_id":1,"role":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"type":"binding_added","telegram_user_id":1,"parties":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"pair_cancelled","request_id":"r","reason":"expired"})",
         "unknown variant `expired`, expected one of `declined`, `timeout`, `cancelled`, `agent_disconnected`"},
        {R"({"type":"owner_request_state","kind":"make_owner","telegram_user_id":1,"state":"pending","reason":"nope"})",
         "unknown variant `nope`, expected one of `not_bound`, `already_owner`, `not_owner`, `busy`, `rate_limited`, "
         "`failed`, `by_pc`, `target_left`, `owner_left`, `by_requester`"},
        {R"({"type":"sdp","session_id":"s","sdp_type":"Offer","sdp":"v=0"})",
         "unknown variant `Offer`, expected `offer` or `answer`"},
        {R"({"type":"party_join"})", "missing field `join`"},
        {R"({"type":"error","message":"m"})", "missing field `code`"},
        // Array forms.
        {R"(["challenge"])", "invalid length 0, expected struct variant ServerToAgent::Challenge with 1 element"},
        {R"(["ice","s1"])", "invalid length 1, expected struct variant ServerToAgent::Ice with 2 elements"},
        {R"(["ice","s1",{"candidate":"c"},1])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["binding_added",5])", "invalid length 1, expected struct variant ServerToAgent::BindingAdded with 6 elements"},
        {R"(["owner_changed"])", "invalid length 0, expected struct variant ServerToAgent::OwnerChanged with 1 element"},
        {R"(["owner_request_state","r","make_owner",1])",
         "invalid length 3, expected struct variant ServerToAgent::OwnerRequestState with 8 elements"},
        {R"(["party_leave","p","q"])", "invalid length 2, expected 1 element in sequence"},
        // Values the text echoes keep their control characters escaped: a
        // frame cannot put a line break into the log line its error ends in.
        {R"({"type":"x\nERROR forged"})",
         "unknown variant `x\\nERROR forged`, expected one of `challenge`, `agent_ready`, `pairing_code`, "
         "`pair_request`, `pair_cancelled`, `binding_added`, `binding_removed`, `owner_changed`, "
         "`owner_request_state`, `party_join`, `party_leave`, `session_request`, `sdp`, `ice`, `session_end`, "
         "`ping`, `error` at line 1 column 25"},
        {R"({"type":"binding_added","telegram_user_id":1,"role":"ad\u0000\u001b[2J\u0085min"})",
         "unknown variant `ad\\0\\u{1b}[2J\\u{85}min`, expected `owner` or `guest`"},
        {R"({"type":"session_request","session_id":"s","telegram_user_id":"1\r\n2"})",
         "invalid type: string \"1\\r\\n2\", expected i64"},
        // The message's own fault comes before what follows it.
        {R"({"type":"challenge"} x)", "missing field `nonce`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto m = deserialize_server_message(row.text);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), row.error);
    }
}

}  // namespace
}  // namespace halvern::transport::signaling
