/*
 * Turns a viewer's JSON text into an `InputMessage` and checks limits the field types do not
 * express. The value of "t" selects an alternative in the `input_messages` table, and the
 * `json_fields` overload of that type says which keys are required (`req`) and which may be absent
 * (`opt`). These tables are built on first use and then shared by later calls. Decoding does not
 * run `check_input_limits`: a caller has to decode first and then pass the result to that check.
 */
#include "protocol/input_message.hpp"

#include "base/json/decode.hpp"
#include "base/json/tagged.hpp"
#include "base/quote.hpp"

namespace halvern::base::json {

// "src" takes any JSON value and never refuses it.
template <>
struct Decode<protocol::KeyOrigin> {
    // Maps null to `None`, the exact strings "cell" and "sheet" to their origins, and everything
    // else to `Other`, so "CELL", 7 and an object all give `Other`. The result is true on each
    // path and the error is left untouched. `is_string` has to come before `as_string`, since the
    // value may be of another type.
    static bool from_value(const Value& v, protocol::KeyOrigin& out, JsonError&) {
        using protocol::KeyOrigin;
        if (v.is_null()) out = KeyOrigin::None;
        else if (v.is_string() && v.as_string() == "cell") out = KeyOrigin::Cell;
        else if (v.is_string() && v.as_string() == "sheet") out = KeyOrigin::Sheet;
        else out = KeyOrigin::Other;
        return true;
    }
    // Reads the value whole and hands it to `from_value`, so both ways in share one mapping. False
    // means that the reader could not parse a value at all, not that the origin was unknown.
    static bool from_stream(Reader& r, protocol::KeyOrigin& out) {
        Value v;
        if (!r.parse_value(&v)) return false;
        JsonError unused;
        return from_value(v, out, unused);
    }
};

}  // namespace halvern::base::json

namespace halvern::protocol {

namespace json = base::json;
using json::opt;
using json::req;

// The pointer is never read; its type alone selects the overload. The table is allocated once, at
// the first call, and never deleted, so the returned reference stays valid even while other
// statics are destroyed at exit. The language makes that first initialisation safe between
// threads. The overloads below follow the same pattern. Each entry names the member and its JSON
// key separately, so renaming a member does not change the wire, while changing the string does.
const json::Fields<Mods>& json_fields(const Mods*) {
    static const auto& f = *new json::Fields<Mods>("struct Mods", {
                                                                      opt<&Mods::ctrl>("ctrl"),
                                                                      opt<&Mods::alt>("alt"),
                                                                      opt<&Mods::shift>("shift"),
                                                                      opt<&Mods::meta>("meta"),
                                                                  });
    return f;
}

// The same struct travels both ways: it is read here under the tag "cb_set" and written by the
// agent's encoder under "cb_pc". A key renamed here must be renamed in that encoder too, or the
// two directions drift apart. All four keys are required, so a chunk without its position or its
// text is refused.
const json::Fields<ClipboardChunk>& json_fields(const ClipboardChunk*) {
    using T = ClipboardChunk;
    static const auto& f = *new json::Fields<T>("struct ClipboardChunk", {
                                                                             req<&T::id>("id"),
                                                                             req<&T::i>("i"),
                                                                             req<&T::n>("n"),
                                                                             req<&T::text>("text"),
                                                                         });
    return f;
}

// Each key is optional, so a viewer may send just the figures it has, and {"t":"vv"} alone still
// decodes. Making one of them `req` would refuse the whole report from a viewer that lacks that
// figure.
const json::Fields<ViewerVideo>& json_fields(const ViewerVideo*) {
    using T = ViewerVideo;
    static const auto& f = *new json::Fields<T>("struct ViewerVideo",
                                                {
                                                    opt<&T::frames_received>("frames_received"),
                                                    opt<&T::frames_decoded>("frames_decoded"),
                                                    opt<&T::frames_dropped>("frames_dropped"),
                                                    opt<&T::key_frames_decoded>("key_frames_decoded"),
                                                    opt<&T::freeze_count>("freeze_count"),
                                                    opt<&T::freeze_ms>("freeze_ms"),
                                                    opt<&T::pli_count>("pli_count"),
                                                    opt<&T::width>("width"),
                                                    opt<&T::height>("height"),
                                                    opt<&T::fps>("fps"),
                                                    opt<&T::decoder>("decoder"),
                                                    opt<&T::jbuf_target_ms>("jbuf_target_ms"),
                                                    opt<&T::jbuf_min_ms>("jbuf_min_ms"),
                                                    opt<&T::rvfc_frames>("rvfc_frames"),
                                                    opt<&T::vpq_frames>("vpq_frames"),
                                                    opt<&T::vpq_dropped>("vpq_dropped"),
                                                    opt<&T::current_ms>("current_ms"),
                                                    opt<&T::paused>("paused"),
                                                    opt<&T::ready_state>("ready_state"),
                                                    opt<&T::visibility>("visibility"),
                                                    opt<&T::platform>("platform"),
                                                    opt<&T::presented_by>("presented_by"),
                                                    opt<&T::watchdog>("watchdog"),
                                                    opt<&T::kf_asked>("kf_asked"),
                                                    opt<&T::reattaches>("reattaches"),
                                                    opt<&T::ev_pause>("ev_pause"),
                                                    opt<&T::ev_waiting>("ev_waiting"),
                                                    opt<&T::ev_stalled>("ev_stalled"),
                                                    opt<&T::engine>("engine"),
                                                    opt<&T::replacements>("replacements"),
                                                    opt<&T::recoveries>("recoveries"),
                                                    opt<&T::recovered_at>("recovered_at"),
                                                    opt<&T::recovered_ms>("recovered_ms"),
                                                    opt<&T::auto_reconnects>("auto_reconnects"),
                                                });
    return f;
}

namespace input {

// Both coordinates are required, so a move never comes out with half a position.
const json::Fields<Move>& json_fields(const Move*) {
    static const auto& f = *new json::Fields<Move>("struct variant InputMessage::Move",
                                                   {req<&Move::x>("x"), req<&Move::y>("y")});
    return f;
}

// The table lets "x" arrive without "y", because it judges each key on its own. The rule that they
// come as a pair is kept by `check_input_limits`.
const json::Fields<Rel>& json_fields(const Rel*) {
    static const auto& f = *new json::Fields<Rel>("struct variant InputMessage::Rel", {
                                                                                         req<&Rel::dx>("dx"),
                                                                                         req<&Rel::dy>("dy"),
                                                                                         opt<&Rel::s>("s"),
                                                                                         opt<&Rel::x>("x"),
                                                                                         opt<&Rel::y>("y"),
                                                                                     });
    return f;
}

// dx and dy default to 0.0 when absent; null is not a number and is refused.
const json::Fields<Wheel>& json_fields(const Wheel*) {
    static const auto& f = *new json::Fields<Wheel>("struct variant InputMessage::Wheel", {
                                                                                             opt<&Wheel::dx>("dx"),
                                                                                             opt<&Wheel::dy>("dy"),
                                                                                             opt<&Wheel::mode>("mode"),
                                                                                             opt<&Wheel::game>("game"),
                                                                                         });
    return f;
}

// `Down` and `Up` have the same single key; only the tag, "d" or "u", tells them apart.
const json::Fields<Down>& json_fields(const Down*) {
    static const auto& f = *new json::Fields<Down>("struct variant InputMessage::Down", {req<&Down::b>("b")});
    return f;
}

const json::Fields<Up>& json_fields(const Up*) {
    static const auto& f = *new json::Fields<Up>("struct variant InputMessage::Up", {req<&Up::b>("b")});
    return f;
}

// "mods" is a nested object with its own table above, and "src" goes through the lenient decoder
// at the top, so an unknown origin does not cost the viewer the key press. The range of "d" and
// the lengths of "code" and "key" are not settled here: a message with "d" 2 decodes and is then
// refused by `check_input_limits`.
const json::Fields<Key>& json_fields(const Key*) {
    static const auto& f = *new json::Fields<Key>("struct variant InputMessage::Key", {
                                                                                         req<&Key::d>("d"),
                                                                                         req<&Key::code>("code"),
                                                                                         opt<&Key::key>("key"),
                                                                                         opt<&Key::mods>("mods"),
                                                                                         opt<&Key::src>("src"),
                                                                                     });
    return f;
}

const json::Fields<Combo>& json_fields(const Combo*) {
    static const auto& f = *new json::Fields<Combo>("struct variant InputMessage::Combo", {req<&Combo::name>("name")});
    return f;
}

// Only the text itself is required; a message without "game" still decodes.
const json::Fields<Text>& json_fields(const Text*) {
    static const auto& f = *new json::Fields<Text>("struct variant InputMessage::Text",
                                                   {req<&Text::text>("text"), opt<&Text::game>("game")});
    return f;
}

const json::Fields<Quality>& json_fields(const Quality*) {
    static const auto& f = *new json::Fields<Quality>("struct variant InputMessage::Quality", {req<&Quality::q>("q")});
    return f;
}

// All three figures are required, unlike those of `ViewerVideo`: a latency report with one missing
// is refused as a whole.
const json::Fields<ViewerLatency>& json_fields(const ViewerLatency*) {
    using T = ViewerLatency;
    static const auto& f = *new json::Fields<T>("struct variant InputMessage::ViewerLatency", {
                                                                                                 req<&T::jbuf_ms>("jbuf_ms"),
                                                                                                 req<&T::frames>("frames"),
                                                                                                 req<&T::jitter_ms>("jitter_ms"),
                                                                                             });
    return f;
}

// The reason is optional, so {"t":"kf"} is a complete request.
const json::Fields<KeyframeRequest>& json_fields(const KeyframeRequest*) {
    using T = KeyframeRequest;
    static const auto& f =
        *new json::Fields<T>("struct variant InputMessage::KeyframeRequest", {opt<&T::reason>("reason")});
    return f;
}

// "hidden" has to be stated, while "why" may be left out; its length is limited in
// `check_input_limits`.
const json::Fields<Visibility>& json_fields(const Visibility*) {
    using T = Visibility;
    static const auto& f = *new json::Fields<T>("struct variant InputMessage::Visibility",
                                                {req<&T::hidden>("hidden"), opt<&T::why>("why")});
    return f;
}

// The switch is required, so a message that omits "on" is refused and not read as off.
const json::Fields<ClipboardSync>& json_fields(const ClipboardSync*) {
    using T = ClipboardSync;
    static const auto& f = *new json::Fields<T>("struct variant InputMessage::ClipboardSync", {req<&T::on>("on")});
    return f;
}

}  // namespace input

namespace {

// Binds each tag to the type it decodes into. A new message needs its type in the variant, a
// `json_fields` overload if it has keys, and a line here; without the line its tag is unknown and
// the message is refused. `ReleaseAll` carries no keys, so it is entered as a unit and has no
// field table. The tags are what viewers send, so changing one cuts off those that still use the
// old text.
const json::TaggedUnion<InputMessage>& input_messages() {
    using M = InputMessage;
    using json::record_alternative;
    static const auto& u = *new json::TaggedUnion<M>("t", "internally tagged enum InputMessage",
                                                     {
                                                         record_alternative<M, input::Move>("m"),
                                                         record_alternative<M, input::Rel>("r"),
                                                         record_alternative<M, input::Wheel>("w"),
                                                         record_alternative<M, input::Down>("d"),
                                                         record_alternative<M, input::Up>("u"),
                                                         record_alternative<M, input::Key>("k"),
                                                         record_alternative<M, input::Combo>("combo"),
                                                         record_alternative<M, input::Text>("text"),
                                                         json::unit_alternative<M, input::ReleaseAll>("ra"),
                                                         record_alternative<M, input::Quality>("q"),
                                                         record_alternative<M, input::ViewerLatency>("vl"),
                                                         record_alternative<M, ViewerVideo>("vv"),
                                                         record_alternative<M, input::KeyframeRequest>("kf"),
                                                         record_alternative<M, input::Visibility>("vis"),
                                                         record_alternative<M, input::ClipboardSync>("cb_sync"),
                                                         record_alternative<M, ClipboardChunk>("cb_set"),
                                                     });
    return u;
}

}  // namespace

std::expected<InputMessage, json::JsonError> decode_input_message(std::string_view text) {
    // {"t":"m","x":0.5,"y":0.25} selects `Move` by its "t" and comes back with both numbers filled
    // in.
    auto m = input_messages().parse(text);
    // The error echoes values of the message (an unknown tag, a string where
    // a number belongs): their control characters are escaped, so that a
    // viewer cannot break the log line the refusal ends up in or forge one.
    if (!m) m.error().message = base::escape_controls(m.error().message);
    // Only the error text was escaped. Strings inside a decoded message, such as a clipboard text,
    // keep their line breaks and other control characters, so code that logs them has to escape
    // them itself.
    return m;
}

// Gives the length the text would have in UTF-16, the measure JavaScript uses for strings, without
// converting it. It expects well-formed UTF-8, since it looks at the lead bytes and does not
// validate. An "a", a euro sign and an emoji outside the basic plane take 1 + 3 + 4 bytes and
// count 1 + 1 + 2 = 4 units.
std::size_t utf16_units(std::string_view utf8) {
    std::size_t n = 0;
    // The bytes must be unsigned: where plain char is signed, a lead byte such as 0xF0 would be
    // negative, the comparison with 0xF0 would fail, and surrogate pairs would count as one.
    for (unsigned char c : utf8) {
        // The mask keeps the top two bits, which are 10 in a continuation byte. The euro sign is
        // E2 82 AC: E2 is counted, 82 and AC are skipped.
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        n += c >= 0xF0 ? 2 : 1;            // four-byte sequences are surrogate pairs
    }
    return n;
}

// Counts code points by their lead bytes, so a four-byte character is one here but two in
// `utf16_units`; the "a", euro sign and emoji from there give 3. It expects well-formed UTF-8 as
// well.
std::size_t scalar_values(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Returns the reason for a refusal, or nothing when the message is within its limits. The reasons
// are literals, so the view stays valid after the message is gone. Just three types have limits
// here; the others fall through to the end and pass.
std::optional<std::string_view> check_input_limits(const InputMessage& message) {
    constexpr std::size_t kMaxKeyUnits = 32;
    constexpr std::size_t kMaxWhyChars = 32;
    if (const auto* k = std::get_if<input::Key>(&message)) {
        if (k->d > 1) return "k: d is 1 (down) or 0 (up)";
        // The optional key is tested before it is read, and an absent one passes. The two texts
        // are measured separately: 32 ASCII letters in each are allowed, as are 16 emoji of two
        // units, while a 17th makes 34 and is refused.
        if (utf16_units(k->code) > kMaxKeyUnits || (k->key && utf16_units(*k->key) > kMaxKeyUnits)) {
            return "k: code and key are at most 32 UTF-16 units each";
        }
    } else if (const auto* r = std::get_if<input::Rel>(&message)) {
        // Has to stay ahead of the range check, which looks only at whether x is set and then
        // reads both. Without this line, a message with x alone would read an empty y.
        if (r->x.has_value() != r->y.has_value()) return "r: x and y come together or not at all";
        // Written so that NaN cannot pass (the reader gives none, but the
        // check must not depend on it).
        auto fraction = [](double v) { return v >= 0.0 && v <= 1.0; };
        // Both ends belong to the range: 0.0 and 1.0 pass, 1.01 and -0.1 do not. With neither x
        // nor y set there is nothing to check, and dx and dy are not limited here.
        if (r->x && (!fraction(*r->x) || !fraction(*r->y))) return "r: x and y are fractions of the screen, in [0, 1]";
    } else if (const auto* v = std::get_if<input::Visibility>(&message)) {
        // The limit is in characters, not bytes, so 32 Cyrillic letters pass although they take 64
        // bytes. An absent reason passes.
        if (v->why && scalar_values(*v->why) > kMaxWhyChars) return "vis: why is at most 32 characters";
    }
    return std::nullopt;
}

}  // namespace halvern::protocol
