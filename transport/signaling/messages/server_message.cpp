/*
 * Turns the text of one frame into a ServerToAgent by means of tables. A tagged union picks the
 * message kind by its tag, a field table or a Decode specialisation fills that kind's record, and
 * enumeration tables translate the wire texts inside it. The tables are function-local statics,
 * built on first use and then shared read-only by later calls. The order of their entries carries
 * meaning: fields are read by position in the array form, and the union's kinds are matched by
 * index with the variant's alternatives.
 */
#include "transport/signaling/messages/server_message.hpp"

#include <array>

#include "base/json/tagged.hpp"
#include "base/json/writer.hpp"
#include "base/quote.hpp"
#include "transport/signaling/messages/json_support.hpp"

namespace halvern::transport::signaling {

namespace json = base::json;
using json::opt;
using json::req;
using S = ServerToAgent;

// Enumerations: a wire text, or an object with that text as its only key.
const json::EnumTable<Role>& json_enum(const Role*) {
    // The parameter is unnamed and serves only to select the overload by type, so its value is
    // never read. The table is allocated once and never freed, which keeps it usable even while
    // other statics are being destroyed at exit; C++ makes the first initialisation thread-safe.
    // The 2 has to equal the number of texts in wire_texts<Role>(): enum_table checks that with an
    // assert, which is absent from builds with NDEBUG.
    static const auto& t = *new auto(detail::enum_table<Role, 2>());
    return t;
}
const json::EnumTable<SdpType>& json_enum(const SdpType*) {
    static const auto& t = *new auto(detail::enum_table<SdpType, 2>());
    return t;
}
const json::EnumTable<PairCancelReason>& json_enum(const PairCancelReason*) {
    // A smaller count than the array holds would leave the last texts out of the table: with 3,
    // "agent_disconnected" (index 3) would have no entry. A larger one would index past the end of
    // the span.
    static const auto& t = *new auto(detail::enum_table<PairCancelReason, 4>());
    return t;
}
const json::EnumTable<OwnerRequestKind>& json_enum(const OwnerRequestKind*) {
    static const auto& t = *new auto(detail::enum_table<OwnerRequestKind, 3>());
    return t;
}
const json::EnumTable<OwnerRequestStatus>& json_enum(const OwnerRequestStatus*) {
    static const auto& t = *new auto(detail::enum_table<OwnerRequestStatus, 7>());
    return t;
}
const json::EnumTable<OwnerRequestReason>& json_enum(const OwnerRequestReason*) {
    static const auto& t = *new auto(detail::enum_table<OwnerRequestReason, 10>());
    return t;
}

}  // namespace halvern::transport::signaling

namespace halvern::base::json {

using transport::signaling::BindingInfo;
using transport::signaling::BindingVia;
using transport::signaling::JsonDocument;
using transport::signaling::ServerToAgent;
namespace sd = transport::signaling::detail;

// Any JSON value, kept in its object-model form.
template <>
struct Decode<JsonDocument> {
    static bool from_value(const Value& v, JsonDocument& out, JsonError&) {
        // Cannot fail, so the error argument stays unused. Member order and repeated keys of the
        // frame are gone after this step, so two documents that differ only in key order are
        // stored alike.
        out.value = sd::canonical_json(v);
        return true;
    }
    // The whole value is parsed before it is converted, because which occurrence of a key wins is
    // known only once the object has ended.
    static bool from_stream(Reader& r, JsonDocument& out) { return sd::from_stream_by_value(r, out, from_value); }
};

// Never refuses: a string as it is, any other value as its compact JSON text;
// "invite" and "party" are known, anything else is kept (cut to 32
// characters) as `Other`. Null is "no value" (the member is optional).
template <>
struct Decode<BindingVia> {
    static bool from_value(const Value& v, BindingVia& out, JsonError&) {
        // A non-string goes through the canonical form first, so equal objects give equal text
        // whatever their key order: {"b":1,"a":2} becomes the text {"a":2,"b":1}. The number 5 and
        // the string "5" both end up as the text 5.
        std::string text = v.is_string() ? v.as_string() : to_string(sd::canonical_json(v));
        if (text == "invite") {
            out = {BindingVia::Kind::Invite, {}};
        } else if (text == "party") {
            out = {BindingVia::Kind::Party, {}};
        } else {
            // The limit counts characters, not bytes: 40 two-byte letters (80 bytes) are cut to 32
            // letters (64 bytes). Text in four-byte characters can therefore still take 128 bytes.
            out = {BindingVia::Kind::Other, std::string(sd::first_chars(text, 32))};
        }
        return true;
    }
    static bool from_stream(Reader& r, BindingVia& out) { return sd::from_stream_by_value(r, out, from_value); }
};

namespace {

// A binding's array form needs its first three places (user id, username,
// first name); the other three may be left out.
constexpr std::size_t kBindingLeast = 3;

// One member list serves both a binding on its own and the binding_added message, so the two
// cannot drift apart; only the name used in error texts differs. The list order is the position
// order of the array form, so a new member belongs at the end, and kBindingLeast stays right only
// while the first three places keep their meaning.
Fields<BindingInfo> binding_fields(std::string expecting) {
    return Fields<BindingInfo>(std::move(expecting), {
                                                         req<&BindingInfo::telegram_user_id>("telegram_user_id"),
                                                         opt<&BindingInfo::username>("username"),
                                                         opt<&BindingInfo::first_name>("first_name"),
                                                         opt<&BindingInfo::role>("role"),
                                                         opt<&BindingInfo::via>("via"),
                                                         opt<&BindingInfo::parties>("parties"),
                                                     });
}

}  // namespace

// Reads a binding by the shared member list and adds the array length rule. The specialisation has
// to stand before the tables that hold a BindingInfo, such as the one for AgentReady: C++ requires
// it to be declared before the first use that would instantiate the general template.
template <>
struct Decode<BindingInfo> {
    static bool from_value(const Value& v, BindingInfo& out, JsonError& err) {
        static const auto& fields = *new Fields<BindingInfo>(binding_fields("struct BindingInfo"));
        // The length is checked after the fields have been decoded, so `out` may already be filled
        // when this returns false and must then be discarded. [7] is refused because 1 < 3, while
        // [7,null,null] has enough places. The object form gets no length check:
        // {"telegram_user_id":7} is enough.
        return sd::decode_with_least(fields, kBindingLeast, v, out, err);
    }
    static bool from_stream(Reader& r, BindingInfo& out) { return sd::from_stream_by_value(r, out, from_value); }
};

// On the wire the binding's members stand directly in the message, with no nested "binding"
// object. This is why the kind has its own decoder, which fills `out.binding` from the BindingInfo
// list, instead of a json_fields table of its own.
template <>
struct Decode<ServerToAgent::BindingAdded> {
    static bool from_value(const Value& v, ServerToAgent::BindingAdded& out, JsonError& err) {
        static const auto& fields = *new Fields<BindingInfo>(binding_fields("struct variant ServerToAgent::BindingAdded"));
        return sd::decode_with_least(fields, kBindingLeast, v, out.binding, err);
    }
    static bool from_stream(Reader& r, ServerToAgent::BindingAdded& out) {
        return sd::from_stream_by_value(r, out, from_value);
    }
};

// Its one place must be there in the array form, though it may hold null.
template <>
struct Decode<ServerToAgent::OwnerChanged> {
    static bool from_value(const Value& v, ServerToAgent::OwnerChanged& out, JsonError& err) {
        using T = ServerToAgent::OwnerChanged;
        static const auto& fields = *new Fields<T>("struct variant ServerToAgent::OwnerChanged",
                                      {opt<&T::telegram_user_id>("telegram_user_id")});
        // An empty array is refused (0 < 1), while [null] is read as a PC without an owner. The
        // sole member is optional, so the field table does not by itself demand the place.
        return sd::decode_with_least(fields, 1, v, out, err);
    }
    static bool from_stream(Reader& r, ServerToAgent::OwnerChanged& out) {
        return sd::from_stream_by_value(r, out, from_value);
    }
};

}  // namespace halvern::base::json

namespace halvern::transport::signaling {

// Like the other json_fields overloads, it is chosen by pointer type and never looks at the
// pointer. Each entry ties a struct member to its wire name, `req` for one that must be present
// and `opt` for one that may be missing. Reordering the entries changes how the array form is
// read.
const json::Fields<TurnCreds>& json_fields(const TurnCreds*) {
    static const auto& f = *new json::Fields<TurnCreds>("struct TurnCreds", {
                                                                   req<&TurnCreds::urls>("urls"),
                                                                   req<&TurnCreds::username>("username"),
                                                                   req<&TurnCreds::credential>("credential"),
                                                               });
    return f;
}

const json::Fields<IceCandidate>& json_fields(const IceCandidate*) {
    // sdpMLineIndex is optional rather than defaulted to 0, because 0 is a real index (the first
    // media section) and must stay distinct from "not given".
    static const auto& f = *new json::Fields<IceCandidate>("struct IceCandidate",
                                              {
                                                  req<&IceCandidate::candidate>("candidate"),
                                                  opt<&IceCandidate::sdpMid>("sdpMid"),
                                                  opt<&IceCandidate::sdpMLineIndex>("sdpMLineIndex"),
                                                  opt<&IceCandidate::usernameFragment>("usernameFragment"),
                                              });
    return f;
}

const json::Fields<S::Challenge>& json_fields(const S::Challenge*) {
    // The first argument is the name that error texts use for what was expected, as in
    // decode_with_least; it takes no part in choosing the message kind.
    static const auto& f = *new json::Fields<S::Challenge>("struct variant ServerToAgent::Challenge",
                                              {req<&S::Challenge::nonce>("nonce")});
    return f;
}

const json::Fields<S::AgentReady>& json_fields(const S::AgentReady*) {
    using T = S::AgentReady;
    // `bindings` is required even when nobody is bound: the sender then gives an empty array. The
    // four optional flags have three states, so a reader can tell a missing flag from an explicit
    // false.
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::AgentReady",
                                   {
                                       req<&T::protocol_version>("protocol_version"),
                                       req<&T::min_supported_protocol>("min_supported_protocol"),
                                       req<&T::bindings>("bindings"),
                                       opt<&T::nonce_pool>("nonce_pool"),
                                       opt<&T::grant_token>("grant_token"),
                                       opt<&T::party>("party"),
                                       opt<&T::secure_desktop>("secure_desktop"),
                                   });
    return f;
}

const json::Fields<S::PairingCode>& json_fields(const S::PairingCode*) {
    using T = S::PairingCode;
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::PairingCode",
                                   {
                                       req<&T::code>("code"),
                                       req<&T::expires_at>("expires_at"),
                                       opt<&T::bot_username>("bot_username"),
                                       opt<&T::miniapp_short_name>("miniapp_short_name"),
                                   });
    return f;
}

const json::Fields<S::PairRequest>& json_fields(const S::PairRequest*) {
    using T = S::PairRequest;
    // expires_at is required yet follows two optional members. In the array form it is the fifth
    // field, so a sender without a username or first name has to hold their places with null.
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::PairRequest",
                                   {
                                       req<&T::request_id>("request_id"),
                                       req<&T::telegram_user_id>("telegram_user_id"),
                                       opt<&T::username>("username"),
                                       opt<&T::first_name>("first_name"),
                                       req<&T::expires_at>("expires_at"),
                                       opt<&T::has_owner>("has_owner"),
                                       opt<&T::viewer_key>("viewer_key"),
                                   });
    return f;
}

const json::Fields<S::PairCancelled>& json_fields(const S::PairCancelled*) {
    using T = S::PairCancelled;
    // The reason is translated through the PairCancelReason table above, so a new reason needs its
    // text in wire_enums.cpp and a higher count there and here.
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::PairCancelled",
                                   {req<&T::request_id>("request_id"), req<&T::reason>("reason")});
    return f;
}

const json::Fields<S::BindingRemoved>& json_fields(const S::BindingRemoved*) {
    using T = S::BindingRemoved;
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::BindingRemoved",
                                   {req<&T::telegram_user_id>("telegram_user_id")});
    return f;
}

const json::Fields<S::OwnerRequestState>& json_fields(const S::OwnerRequestState*) {
    using T = S::OwnerRequestState;
    // The optional request_id comes first, so in the array form null has to hold its place before
    // `kind`. Three members, kind, state and reason, each go through an enumeration table.
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::OwnerRequestState",
                                   {
                                       opt<&T::request_id>("request_id"),
                                       req<&T::kind>("kind"),
                                       req<&T::telegram_user_id>("telegram_user_id"),
                                       req<&T::state>("state"),
                                       opt<&T::expires_at>("expires_at"),
                                       opt<&T::reason>("reason"),
                                       opt<&T::username>("username"),
                                       opt<&T::first_name>("first_name"),
                                   });
    return f;
}

const json::Fields<S::PartyJoin>& json_fields(const S::PartyJoin*) {
    using T = S::PartyJoin;
    // `join` is a plain JsonDocument, not an optional one: {"join":null} is stored as a JSON null,
    // while leaving the member out is an error. For the optional documents in other records null
    // means that there is no value.
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::PartyJoin", {req<&T::join>("join")});
    return f;
}

const json::Fields<S::PartyLeave>& json_fields(const S::PartyLeave*) {
    using T = S::PartyLeave;
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::PartyLeave", {req<&T::party_id>("party_id")});
    return f;
}

const json::Fields<S::SessionRequest>& json_fields(const S::SessionRequest*) {
    using T = S::SessionRequest;
    // `turn` is a nested record read by the TurnCreds table, so its urls, username and credential
    // are all needed for the request to be accepted. The outer username is the person's and is
    // unrelated to the one inside `turn`.
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::SessionRequest",
                                   {
                                       req<&T::session_id>("session_id"),
                                       req<&T::telegram_user_id>("telegram_user_id"),
                                       opt<&T::username>("username"),
                                       req<&T::turn>("turn"),
                                       opt<&T::quality_profile>("quality_profile"),
                                       opt<&T::nonce_pc>("nonce_pc"),
                                       opt<&T::key_id>("key_id"),
                                   });
    return f;
}

const json::Fields<S::Sdp>& json_fields(const S::Sdp*) {
    using T = S::Sdp;
    // `proof` is kept as a canonical document, so its original key order and spacing are not
    // available to whoever interprets it later.
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::Sdp",
                                   {
                                       req<&T::session_id>("session_id"),
                                       req<&T::sdp_type>("sdp_type"),
                                       req<&T::sdp>("sdp"),
                                       opt<&T::proof>("proof"),
                                   });
    return f;
}

const json::Fields<S::Ice>& json_fields(const S::Ice*) {
    using T = S::Ice;
    // The outer "candidate" is a record that has a "candidate" text of its own:
    // {"session_id":"s","candidate":{"candidate":"..."}}.
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::Ice",
                                   {req<&T::session_id>("session_id"), req<&T::candidate>("candidate")});
    return f;
}

const json::Fields<S::SessionEnd>& json_fields(const S::SessionEnd*) {
    using T = S::SessionEnd;
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::SessionEnd",
                                   {req<&T::session_id>("session_id"), opt<&T::reason>("reason")});
    return f;
}

const json::Fields<S::Error>& json_fields(const S::Error*) {
    using T = S::Error;
    // `code` is a plain string and not an enumeration, so a code this agent does not know still
    // gives a readable message.
    static const auto& f = *new json::Fields<T>("struct variant ServerToAgent::Error",
                                   {req<&T::code>("code"), opt<&T::message>("message")});
    return f;
}

namespace {

using V = S::Variant;

// The kinds in the order of their tags (the order an error lists them in).
const json::TaggedUnion<V>& server_messages() {
    // This order must equal the order of ServerToAgent::Variant, because kind() uses the variant's
    // index to look up the tag: Ping is alternative 15 and "ping" is entry 15, both counted from
    // 0. A kind inserted at different places in the two lists would compile and make kind() name
    // the wrong message. Ping has no fields and so is a unit alternative.
    static const auto& u = *new json::TaggedUnion<V>(
        "type", "internally tagged enum ServerToAgent",
        {
            json::record_alternative<V, S::Challenge>("challenge"),
            json::record_alternative<V, S::AgentReady>("agent_ready"),
            json::record_alternative<V, S::PairingCode>("pairing_code"),
            json::record_alternative<V, S::PairRequest>("pair_request"),
            json::record_alternative<V, S::PairCancelled>("pair_cancelled"),
            json::record_alternative<V, S::BindingAdded>("binding_added"),
            json::record_alternative<V, S::BindingRemoved>("binding_removed"),
            json::record_alternative<V, S::OwnerChanged>("owner_changed"),
            json::record_alternative<V, S::OwnerRequestState>("owner_request_state"),
            json::record_alternative<V, S::PartyJoin>("party_join"),
            json::record_alternative<V, S::PartyLeave>("party_leave"),
            json::record_alternative<V, S::SessionRequest>("session_request"),
            json::record_alternative<V, S::Sdp>("sdp"),
            json::record_alternative<V, S::Ice>("ice"),
            json::record_alternative<V, S::SessionEnd>("session_end"),
            json::unit_alternative<V, S::Ping>("ping"),
            json::record_alternative<V, S::Error>("error"),
        });
    return u;
}

}  // namespace

std::string_view ServerToAgent::kind() const { return server_messages().tags()[v.index()]; }

// The view points into the string held by this message, so it must not outlive the message or an
// assignment to `v`. get_if gives null for an alternative that is not held, so the tests fall
// through to nullopt. A new kind with a session_id has to be added here by hand; otherwise it
// reports no session.
std::optional<std::string_view> ServerToAgent::session() const {
    if (auto* m = std::get_if<SessionRequest>(&v)) return m->session_id;
    if (auto* m = std::get_if<Sdp>(&v)) return m->session_id;
    if (auto* m = std::get_if<Ice>(&v)) return m->session_id;
    if (auto* m = std::get_if<SessionEnd>(&v)) return m->session_id;
    return std::nullopt;
}

std::expected<ServerToAgent, std::string> deserialize_server_message(std::string_view text) {
    auto parsed = server_messages().parse(text);
    // The text echoes values from the frame: their control characters are
    // escaped, so that a peer cannot break the log line it ends up in or
    // forge another.
    if (!parsed) return std::unexpected(base::escape_controls(parsed.error().display()));
    // The parsed alternative is moved, not copied. A caller gets either a whole message or the
    // error text, never a partly filled record.
    return ServerToAgent{std::move(*parsed)};
}

}  // namespace halvern::transport::signaling
