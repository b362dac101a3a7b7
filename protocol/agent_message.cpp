/*
 * Turns one agent message into its JSON text. The encoder opens an object, visits the variant and
 * passes the writer to the `body` overload of the held type, which writes "t" and then its own
 * keys; only the encoder opens and closes the outer braces. Enum values become words through the
 * `wire_text` overloads, which look them up by position. Three small helpers decide how an unset
 * value appears: left out, or as null. No state is kept between calls.
 */
#include "protocol/agent_message.hpp"

#include <array>

#include "base/json/writer.hpp"

namespace halvern::protocol {

namespace {

// The enumerator's number is the index, so each table must list its words in the order the enum
// declares them: `PipelineState::Stalled` is 2 and gives "stalled". A swapped pair still compiles
// and sends the wrong word. A number past the end gives an empty text instead of a read out of
// bounds.
template <class E, std::size_t N>
std::string_view pick(E v, const std::array<std::string_view, N>& names) {
    auto i = static_cast<std::size_t>(v);
    return i < N ? names[i] : std::string_view{};
}

}  // namespace

std::string_view wire_text(PipelineState v) {
    static constexpr std::array<std::string_view, 4> names{"ok", "restarting", "stalled", "failed"};
    return pick(v, names);
}
std::string_view wire_text(PipelineCause v) {
    static constexpr std::array<std::string_view, 4> names{"capture_lost", "capture_stalled", "encoder_error",
                                                           "encoder_stalled"};
    return pick(v, names);
}
std::string_view wire_text(GameWindowState v) {
    static constexpr std::array<std::string_view, 5> names{"absent", "starting", "minimized", "unfocused", "shown"};
    return pick(v, names);
}
std::string_view wire_text(SecureDesktopKind v) {
    static constexpr std::array<std::string_view, 3> names{"uac", "lock", "other"};
    return pick(v, names);
}
std::string_view wire_text(PcClipboard v) {
    static constexpr std::array<std::string_view, 3> names{"ready", "to_pc_only", "unavailable"};
    return pick(v, names);
}
std::string_view wire_text(ClipboardAckWhy v) {
    static constexpr std::array<std::string_view, 4> names{"off", "too_large", "malformed", "failed"};
    return pick(v, names);
}
std::string_view wire_text(VerdictCode v) {
    // The size is written out, so a new enumerator needs a larger array as well as its word.
    // `KeyRevoked` is 6 and picks the seventh entry.
    static constexpr std::array<std::string_view, 10> names{
        "signed",        "nonce_stale", "key_required",  "key_unknown",         "key_unconfirmed",
        "admit_refused", "key_revoked", "proof_invalid", "fingerprint_changed", "key_list_damaged"};
    return pick(v, names);
}
std::string_view wire_text(KeySourceKind v) {
    static constexpr std::array<std::string_view, 6> names{"pair", "endorse", "grant", "recover", "first_use", "party"};
    return pick(v, names);
}
std::string_view wire_text(AdmissionMode v) {
    static constexpr std::array<std::string_view, 2> names{"observe", "strict"};
    return pick(v, names);
}

namespace {

using base::json::Writer;

// Leaves nothing behind for false, so a reader has to take a missing key as false. Booleans such
// as "still", "on" and "ok" bypass this and are written either way.
void flag(Writer& w, std::string_view key, bool on) {
    if (on) w.member(key, true);
}
// A set zero is still written; only an empty optional drops the key. `if constexpr` is needed
// because `wire_text` has no overload for numbers or strings.
template <class T>
void when_set(Writer& w, std::string_view key, const std::optional<T>& v) {
    if (!v) return;
    if constexpr (std::is_enum_v<T>) w.member(key, wire_text(*v));
    else w.member(key, *v);
}
// Keeps the key even without a value, so that null (no such time) stays distinct from 0 ms.
void nullable(Writer& w, std::string_view key, const std::optional<std::uint64_t>& v) {
    w.key(key);
    if (v) w.u64(*v);
    else w.null();
}

void body(Writer& w, const agent::Heartbeat& m) {
    w.member("t", "hb").member("seq", m.seq).member("state", wire_text(m.state));
    when_set(w, "cause", m.cause);
    nullable(w, "since_capture_ms", m.since_capture_ms);
    nullable(w, "since_encode_ms", m.since_encode_ms);
    w.member("still", m.still).member("h", m.h).member("fps", m.fps).member("restarts", m.restarts);
    flag(w, "net_stall", m.net_stall);
    flag(w, "rel_exact", m.rel_exact);
    if (m.game) {
        // The window's "w" and "h" sit in a nested object, apart from the heartbeat's own "h".
        w.key("game").begin_object().member("state", wire_text(m.game->state));
        when_set(w, "w", m.game->w);
        when_set(w, "h", m.game->h);
        flag(w, "launching", m.game->launching);
        w.end_object();
    }
    flag(w, "no_driver", m.no_driver);
    flag(w, "input_blocked", m.input_blocked);
    flag(w, "vis_ok", m.vis_ok);
    flag(w, "bg_hold", m.bg_hold);
    when_set(w, "secure_desktop", m.secure_desktop);
}

void body(Writer& w, const agent::Cursor& m) {
    w.member("t", "cp").member("seq", m.seq).member("x", m.x).member("y", m.y);
    when_set(w, "ack", m.ack);
    flag(w, "hidden", m.hidden);
}

void body(Writer& w, const agent::ClipboardState& m) {
    w.member("t", "cb_state").member("on", m.on).member("pc", wire_text(m.pc));
}

void body(Writer& w, const ClipboardChunk& m) {
    w.member("t", "cb_pc").member("id", m.id).member("i", m.i).member("n", m.n).member("text", m.text);
}

void body(Writer& w, const agent::ClipboardAck& m) {
    w.member("t", "cb_ack").member("id", m.id).member("ok", m.ok);
    when_set(w, "why", m.why);
}

void body(Writer& w, const agent::KeyStatus& m) {
    w.member("t", "ks").member("kid", m.kid).member("verdict", wire_text(m.verdict));
    when_set(w, "detail", m.detail);
    when_set(w, "admit", m.admit);
    w.member("mode", wire_text(m.mode));
}

}  // namespace

std::expected<std::string, base::Error> encode_agent_data_message(const AgentDataMessage& message) {
    Writer w;
    w.begin_object();
    // Overload resolution picks the body, so a new alternative without one fails to compile.
    std::visit([&](const auto& m) { body(w, m); }, message);
    w.end_object();
    return w.take();
}

}  // namespace halvern::protocol
