#include "transport/signaling/messages/agent_message.hpp"

#include <array>
#include <charconv>

#include "base/json/number.hpp"
#include "base/json/writer.hpp"
#include "base/overload.hpp"

namespace halvern::transport::signaling {

namespace {

using A = AgentToServer;

constexpr std::array<std::string_view, std::variant_size_v<A::Variant>> kKinds{
    "agent_hello", "agent_auth",  "request_pairing", "pairing_cancel", "pair_response",  "device_name",
    "session_nonces", "key_mode", "grant_token",     "party_ack",      "party_state",    "unbind",
    "owner_request",  "owner_request_cancel",        "sdp",            "ice",            "session_end",
    "session_stats",  "pong",     "agent_goodbye",   "agent_event",    "secure_desktop_ongoing",
};

// Writes one JSON object's members in the order they are given; absent
// optional members are left out, never written null.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    void close() { out_.push_back('}'); }

    std::string& key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        base::json::append_string(out_, name);
        out_.push_back(':');
        return out_;
    }

    void text(std::string_view name, std::string_view value) { base::json::append_string(key(name), value); }
    void flag(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
    void real(std::string_view name, double value) { base::json::append_f64(key(name), value); }
    template <class I>
        requires std::is_integral_v<I>
    void integer(std::string_view name, I value) {
        append_integer(key(name), value);
    }
    template <class E>
        requires std::is_enum_v<E>
    void enumerated(std::string_view name, E value) {
        text(name, wire_text(value));
    }

    void optional_text(std::string_view name, const std::optional<std::string>& v) {
        if (v) text(name, *v);
    }
    template <class I>
    void optional_integer(std::string_view name, const std::optional<I>& v) {
        if (v) integer(name, *v);
    }
    template <class E>
    void optional_enum(std::string_view name, const std::optional<E>& v) {
        if (v) enumerated(name, *v);
    }

    template <class I>
    static void append_integer(std::string& out, I value) {
        std::array<char, 24> buf{};
        auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
        (void)ec;
        out.append(buf.data(), end);
    }

private:
    std::string& out_;
    bool first_ = true;
};

void write_build(std::string& out, const AgentBuildInfo& b) {
    ObjectWriter w(out);
    w.text("version", b.version);
    w.optional_text("commit", b.commit);
    w.enumerated("channel", b.channel);
    if (b.dirty) w.flag("dirty", *b.dirty);
    w.close();
}

void write_last_exit(std::string& out, const AgentLastExit& e) {
    ObjectWriter w(out);
    w.enumerated("kind", e.kind);
    w.optional_integer("at", e.at);
    w.close();
}

void write_hw(std::string& out, const HwIdentity& hw) {
    ObjectWriter w(out);
    w.text("hash", hw.hash);
    w.flag("vm", hw.vm);
    w.integer("parts", hw.parts);
    w.close();
}

void write_candidate(std::string& out, const IceCandidate& c) {
    ObjectWriter w(out);
    w.text("candidate", c.candidate);
    w.optional_text("sdpMid", c.sdpMid);
    w.optional_integer("sdpMLineIndex", c.sdpMLineIndex);
    w.optional_text("usernameFragment", c.usernameFragment);
    w.close();
}

void write_end_detail(std::string& out, const SessionEndDetail& d) {
    ObjectWriter w(out);
    w.optional_text("ended_detail", d.ended_detail);
    w.optional_text("stage", d.stage);
    w.optional_text("verdict", d.verdict);
    w.optional_integer("dtls_after_ice_ms", d.dtls_after_ice_ms);
    w.optional_text("pair_local_kind", d.pair_local_kind);
    w.optional_text("pair_remote_kind", d.pair_remote_kind);
    w.optional_text("relay_transport", d.relay_transport);
    w.optional_enum("key_mode", d.key_mode);
    w.close();
}

void write_summary(std::string& out, const SessionSummary& s) {
    ObjectWriter w(out);
    if (s.rung_s) {
        std::string& o = w.key("rung_s");
        ObjectWriter rungs(o);
        for (const auto& [name, seconds] : *s.rung_s) rungs.real(name, seconds);  // std::map: ascending byte order
        rungs.close();
    }
    if (s.freeze_s) w.real("freeze_s", *s.freeze_s);
    if (s.episodes) {
        std::string& o = w.key("episodes");
        o.push_back('[');
        bool first = true;
        for (const auto& e : *s.episodes) {
            if (!first) o.push_back(',');
            first = false;
            ObjectWriter ew(o);
            ew.enumerated("kind", e.kind);
            ew.integer("at_ms", e.at_ms);
            ew.optional_integer("dur_ms", e.dur_ms);
            ew.optional_text("code", e.code);
            ew.close();
        }
        o.push_back(']');
    }
    w.optional_integer("episodes_dropped", s.episodes_dropped);
    if (s.encode_ms_p95) w.real("encode_ms_p95", *s.encode_ms_p95);
    if (s.input) {
        ObjectWriter in(w.key("input"));
        in.integer("abs", s.input->abs);
        in.integer("rel", s.input->rel);
        in.integer("buttons", s.input->buttons);
        in.integer("keys", s.input->keys);
        in.integer("text", s.input->text);
        in.close();
    }
    w.optional_enum("input_path", s.input_path);
    w.optional_integer("input_blocked_n", s.input_blocked_n);
    w.optional_enum("capture_mode", s.capture_mode);
    w.optional_enum("driver", s.driver);
    w.optional_integer("dropped_rate", s.dropped_rate);
    w.optional_integer("bytes_socket", s.bytes_socket);
    w.optional_integer("bytes_relay", s.bytes_relay);
    w.optional_text("quality_profile", s.quality_profile);
    w.optional_enum("quality_profile_source", s.quality_profile_source);
    w.optional_text("key_verdict", s.key_verdict);
    w.optional_text("key_detail", s.key_detail);
    w.optional_text("key_admit", s.key_admit);
    w.optional_enum("key_mode", s.key_mode);
    w.close();
}

void write_stats(std::string& out, const SessionStats& s) {
    ObjectWriter w(out);
    w.integer("duration_ms", s.duration_ms);
    w.integer("source_w", s.source_w);
    w.integer("source_h", s.source_h);
    w.integer("frames_captured", s.frames_captured);
    w.integer("frames_encoded", s.frames_encoded);
    w.integer("frames_dropped_stale", s.frames_dropped_stale);
    w.integer("frames_dropped_paced", s.frames_dropped_paced);
    w.integer("frames_skipped_encoder", s.frames_skipped_encoder);
    w.real("encode_ms_avg", s.encode_ms_avg);
    w.real("encode_ms_max", s.encode_ms_max);
    w.integer("bytes_sent", s.bytes_sent);
    w.integer("lowest_height", s.lowest_height);
    w.integer("quality_changes", s.quality_changes);
    if (s.estimate_kbps) {
        w.integer("estimate_kbps", *s.estimate_kbps);
    } else {
        w.key("estimate_kbps").append("null");
    }
    w.integer("encode_errors", s.encode_errors);
    w.optional_integer("bg_hold_ms", s.bg_hold_ms);
    w.optional_integer("bg_holds", s.bg_holds);
    if (s.summary) write_summary(w.key("summary"), *s.summary);
    w.close();
}

}  // namespace

std::string_view AgentToServer::kind() const { return kKinds[v.index()]; }

std::optional<std::string_view> message_session(const AgentToServer& message) {
    if (auto* m = std::get_if<A::Sdp>(&message.v)) return m->session_id;
    if (auto* m = std::get_if<A::Ice>(&message.v)) return m->session_id;
    if (auto* m = std::get_if<A::SessionEnd>(&message.v)) return m->session_id;
    if (auto* m = std::get_if<A::SessionStats>(&message.v)) return m->session_id;
    if (auto* m = std::get_if<A::SecureDesktopOngoing>(&message.v)) return m->session_id;
    return std::nullopt;
}

base::Result<void> serialize_agent_message(const AgentToServer& message, std::string& out) {
    if (auto* event = std::get_if<A::AgentEvent>(&message.v)) {
        // The event's own object, its members spliced after "type".
        std::string_view body = event->body;
        if (body.size() < 2 || body.front() != '{' || body.back() != '}') {
            return base::fail("agent_event: the event's text is not a JSON object");
        }
        out.append(R"({"type":"agent_event")");
        if (body.size() > 2) out.push_back(',');
        out.append(body.substr(1));
        return {};
    }

    ObjectWriter w(out);
    w.text("type", message.kind());
    std::visit(base::Overload{
                   [&](const A::AgentHello& m) {
                       w.integer("protocol_version", m.protocol_version);
                       w.text("device_id", m.device_id);
                       w.text("pubkey", m.pubkey);
                       if (m.build) write_build(w.key("build"), *m.build);
                       w.optional_text("boot_id", m.boot_id);
                       if (m.last_exit) write_last_exit(w.key("last_exit"), *m.last_exit);
                       if (m.hw) write_hw(w.key("hw"), *m.hw);
                   },
                   [&](const A::AgentAuth& m) { w.text("signature", m.signature); },
                   [&](const A::RequestPairing&) {},
                   [&](const A::PairingCancel&) {},
                   [&](const A::PairResponse& m) {
                       w.text("request_id", m.request_id);
                       w.flag("accept", m.accept);
                       w.optional_text("name", m.name);
                       w.optional_enum("role", m.role);
                       w.optional_text("key_id", m.key_id);
                   },
                   [&](const A::DeviceName& m) { w.text("name", m.name); },
                   [&](const A::SessionNonces& m) {
                       w.integer("batch", m.batch);
                       std::string& o = w.key("nonces");
                       o.push_back('[');
                       for (std::size_t i = 0; i < m.nonces.size(); ++i) {
                           if (i) o.push_back(',');
                           base::json::append_string(o, m.nonces[i]);
                       }
                       o.push_back(']');
                   },
                   [&](const A::KeyMode& m) { w.enumerated("mode", m.mode); },
                   [&](const A::GrantToken& m) { w.text("token", m.token); },
                   [&](const A::PartyAck& m) {
                       w.text("party_id", m.party_id);
                       w.enumerated("op", m.op);
                       w.enumerated("result", m.result);
                   },
                   [&](const A::PartyState& m) {
                       std::string& o = w.key("parties");
                       o.push_back('[');
                       for (std::size_t i = 0; i < m.parties.size(); ++i) {
                           if (i) o.push_back(',');
                           ObjectWriter e(o);
                           e.text("party_id", m.parties[i].party_id);
                           e.text("leader", m.parties[i].leader);
                           e.close();
                       }
                       o.push_back(']');
                   },
                   [&](const A::Unbind& m) { w.integer("telegram_user_id", m.telegram_user_id); },
                   [&](const A::OwnerRequest& m) {
                       w.enumerated("kind", m.kind);
                       w.integer("telegram_user_id", m.telegram_user_id);
                   },
                   [&](const A::OwnerRequestCancel& m) { w.text("request_id", m.request_id); },
                   [&](const A::Sdp& m) {
                       w.text("session_id", m.session_id);
                       w.enumerated("sdp_type", m.sdp_type);
                       w.text("sdp", m.sdp);
                   },
                   [&](const A::Ice& m) {
                       w.text("session_id", m.session_id);
                       write_candidate(w.key("candidate"), m.candidate);
                   },
                   [&](const A::SessionEnd& m) {
                       w.text("session_id", m.session_id);
                       w.optional_text("reason", m.reason);
                       if (m.detail) write_end_detail(w.key("detail"), *m.detail);
                   },
                   [&](const A::SessionStats& m) {
                       w.text("session_id", m.session_id);
                       write_stats(w.key("stats"), m.stats);
                       if (m.final) w.flag("final", true);
                   },
                   [&](const A::Pong&) {},
                   [&](const A::AgentGoodbye& m) { w.enumerated("reason", m.reason); },
                   [&](const A::AgentEvent&) {},
                   [&](const A::SecureDesktopOngoing& m) {
                       w.text("session_id", m.session_id);
                       w.enumerated("desktop", m.desktop);
                       w.integer("at", m.at);
                   },
               },
               message.v);
    w.close();
    return {};
}

}  // namespace halvern::transport::signaling
