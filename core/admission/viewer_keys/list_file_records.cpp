/*
 * Gives the JSON layer what it needs to decode the records of the key list file: checked decoders
 * for the short text types, and for each record, enum and tagged union a table that the decoding
 * is driven by. A text type is decoded either straight from the stream or from an already parsed
 * value, and both ways apply the same form check and the same refusal text. The tables are picked
 * by overload on a typed pointer, are built on the first call and then stay for the life of the
 * process, so no setup call is needed. They settle which members may and must appear; relations
 * between records, such as one id pointing at another, are not expressed here.
 */
#include "core/admission/viewer_keys/list_file_records.hpp"

namespace halvern::base::json {

// Reads one string from the stream and puts it through the form check `ok`. The check sees the
// text as `parse_string` delivers it, not the raw bytes of the file. `out` is written before the
// check, so after a false return it may hold refused text and must not be used.
bool read_form_text(Reader& r, std::string& out, bool (*ok)(std::string_view), const char* refusal) {
    if (r.peek_ws() != '"') return r.invalid_type("a string");
    // The opening quote was only peeked at until here; it is consumed so that `parse_string`
    // starts at the first character of the content.
    r.eat();
    if (!r.parse_string(out)) return false;
    // The refusal is raised only when the form check fails, so a syntax error from `parse_string`
    // above keeps its own message.
    return ok(out) || r.fail(refusal);
}

// The counterpart of `read_form_text` for a value that is already parsed. Here the check runs
// before the assignment, so `out` keeps its old content on either refusal.
bool form_text_from_value(const Value& v, std::string& out, JsonError& err, bool (*ok)(std::string_view),
                          const char* refusal) {
    // A wrong type and a wrong form are told apart: a number gives the invalid type text with "a
    // string" as what was expected, while a string of bad form gives `refusal`.
    if (!v.is_string()) return detail::value_error(err, detail::invalid_type_text(v.unexpected(), "a string"));
    if (!ok(v.as_string())) return detail::value_error(err, refusal);
    out = v.as_string();
    return true;
}

namespace {
// Each text is shared by the `from_stream` and `from_value` of its type, so the same bad value is
// refused in the same words whichever way it is decoded.
constexpr const char* kNotKeyId = "not a canonical key_id";
constexpr const char* kNotGroundId = "not a canonical ground id";
constexpr const char* kNotKind = "not a well-formed kind";
constexpr const char* kNotPlatform = "not a well-formed platform";

// Only the success of the parse counts here and the parsed key is dropped; `fill_key_id` parses
// the text again to obtain it.
bool key_id_form(std::string_view t) { return core::viewer_keys::parse_key_b64(t).has_value(); }
bool ground_id_form(std::string_view t) { return core::viewer_keys::is_canonical_id(t).has_value(); }

// Precondition: `text` has already passed `key_id_form`. The result is dereferenced without a
// test, which would be undefined behaviour for a text that does not parse, so both functions have
// to go on using the same parser.
void fill_key_id(core::text::KeyId& out, std::string text) {
    out = *core::viewer_keys::parse_key_b64(text);
}
}  // namespace

// The text goes into a local first, because `KeyId` is filled from the parsed form and not from
// the string. `out` is therefore touched only once the text is known to be a key id.
bool Decode<core::text::KeyId>::from_stream(Reader& r, core::text::KeyId& out) {
    std::string text;
    if (!read_form_text(r, text, key_id_form, kNotKeyId)) return false;
    fill_key_id(out, std::move(text));
    return true;
}
// Keeps the order of the stream version: form check first, then `fill_key_id`, which relies on it.
bool Decode<core::text::KeyId>::from_value(const Value& v, core::text::KeyId& out, JsonError& err) {
    std::string text;
    if (!form_text_from_value(v, text, err, key_id_form, kNotKeyId)) return false;
    fill_key_id(out, std::move(text));
    return true;
}
// A ground id stays text, so it is read directly into `out.text` with no conversion step. On
// failure that member may already have been overwritten.
bool Decode<core::viewer_keys::GroundId>::from_stream(Reader& r, core::viewer_keys::GroundId& out) {
    return read_form_text(r, out.text, ground_id_form, kNotGroundId);
}
bool Decode<core::viewer_keys::GroundId>::from_value(const Value& v, core::viewer_keys::GroundId& out,
                                                     JsonError& err) {
    return form_text_from_value(v, out.text, err, ground_id_form, kNotGroundId);
}
// Checks form only, not membership in a list of known kinds: a kind this program has never heard
// of still decodes if its characters and length fit.
bool Decode<core::viewer_keys::DeviceKind>::from_stream(Reader& r, core::viewer_keys::DeviceKind& out) {
    return read_form_text(r, out.text, core::viewer_keys::is_kind_form, kNotKind);
}
bool Decode<core::viewer_keys::DeviceKind>::from_value(const Value& v, core::viewer_keys::DeviceKind& out,
                                                       JsonError& err) {
    return form_text_from_value(v, out.text, err, core::viewer_keys::is_kind_form, kNotKind);
}
// Uses the same form rule as `DeviceKind`; only the refusal text differs, so a change to
// `is_kind_form` alters what both types accept.
bool Decode<core::viewer_keys::DevicePlatform>::from_stream(Reader& r, core::viewer_keys::DevicePlatform& out) {
    return read_form_text(r, out.text, core::viewer_keys::is_kind_form, kNotPlatform);
}
bool Decode<core::viewer_keys::DevicePlatform>::from_value(const Value& v, core::viewer_keys::DevicePlatform& out,
                                                           JsonError& err) {
    return form_text_from_value(v, out.text, err, core::viewer_keys::is_kind_form, kNotPlatform);
}

}  // namespace halvern::base::json

namespace halvern::core::viewer_keys {

namespace json = base::json;
using json::opt;
using json::req;

// Accepts 1 to 24 bytes of lower-case ASCII letters, digits and underscores, in any position.
// "smart_tv" and "4k" pass, "Smart_tv" stops at the capital S, and a 25-byte text is refused
// before its characters are looked at.
bool is_kind_form(std::string_view text) {
    if (text.empty() || text.size() > 24) return false;
    for (char c : text) {
        // The ranges are spelled out instead of using the `<cctype>` functions, so the answer does
        // not depend on the locale, and bytes of non-ASCII characters fall outside every range
        // whether `char` is signed or not.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

namespace {
// Every record of the file: members by name only, unknown ones refused.
template <class T>
const json::Fields<T>* strict(std::string expecting, std::initializer_list<json::FieldSpec<T>> fields) {
    // Allocated and never freed: each caller keeps the pointer in a function-local static, which
    // is initialised once even with several threads. As the table is never destroyed, references
    // to it remain valid during program exit too.
    return new json::Fields<T>(std::move(expecting), fields, false, json::Unknown::Refuse);
}
}  // namespace

// The pointer parameter is unnamed and never read; it only selects the overload. The same holds
// for every `json_fields` and `json_tagged` below.
const json::EnumTable<Role>& json_enum(const Role*) {
    static const auto* table = new json::EnumTable<Role>({{"owner", Role::Owner}, {"guest", Role::Guest}});
    return *table;
}

// Only the id is required, since either name may be missing. The table itself states no range for
// the id.
const json::Fields<Person>& json_fields(const Person*) {
    static const auto* f = strict<Person>("struct Person", {
                                                               req<&Person::telegram_user_id>("telegram_user_id"),
                                                               opt<&Person::first_name>("first_name"),
                                                               opt<&Person::username>("username"),
                                                           });
    return *f;
}

// The person is a nested object and not spread into the record, as in
// {"person":{"telegram_user_id":7},"role":"guest"}.
const json::Fields<SnapshotPerson>& json_fields(const SnapshotPerson*) {
    static const auto* f = strict<SnapshotPerson>(
        "struct SnapshotPerson", {req<&SnapshotPerson::person>("person"), req<&SnapshotPerson::role>("role")});
    return *f;
}

// Carries the id and role alone; a name added to such a record would be refused as an unknown
// member.
const json::Fields<KnownBinding>& json_fields(const KnownBinding*) {
    static const auto* f = strict<KnownBinding>("struct KnownBinding",
                                                {req<&KnownBinding::telegram_user_id>("telegram_user_id"),
                                                 req<&KnownBinding::role>("role")});
    return *f;
}

// Unlike in `SnapshotPerson`, the person's members lie flat beside `key_id` and `spki`, so a
// change to the members of `Person` has to be repeated here by hand.
const json::Fields<FileLeader>& json_fields(const FileLeader*) {
    static const auto* f = strict<FileLeader>("struct FileLeader", {
                                                                       req<&FileLeader::telegram_user_id>("telegram_user_id"),
                                                                       opt<&FileLeader::first_name>("first_name"),
                                                                       opt<&FileLeader::username>("username"),
                                                                       req<&FileLeader::key_id>("key_id"),
                                                                       req<&FileLeader::spki>("spki"),
                                                                   });
    return *f;
}

// Only `rpk` and `last_used_at` may be left out. `unconfirmed` is required even when false, so a
// key whose flag is missing is refused rather than taken for a confirmed one.
const json::Fields<FileKey>& json_fields(const FileKey*) {
    static const auto* f = strict<FileKey>("struct FileKey", {
                                                                 req<&FileKey::key_id>("key_id"),
                                                                 req<&FileKey::spki>("spki"),
                                                                 req<&FileKey::person>("person"),
                                                                 req<&FileKey::role>("role"),
                                                                 req<&FileKey::kind>("kind"),
                                                                 req<&FileKey::platform>("platform"),
                                                                 opt<&FileKey::rpk>("rpk"),
                                                                 req<&FileKey::source>("source"),
                                                                 req<&FileKey::unconfirmed>("unconfirmed"),
                                                                 req<&FileKey::added_at>("added_at"),
                                                                 opt<&FileKey::last_used_at>("last_used_at"),
                                                             });
    return *f;
}

// All members are required, `spki` included, so a removed key stays described by more than its id.
const json::Fields<FileTombstone>& json_fields(const FileTombstone*) {
    static const auto* f = strict<FileTombstone>("struct FileTombstone",
                                                 {
                                                     req<&FileTombstone::key_id>("key_id"),
                                                     req<&FileTombstone::spki>("spki"),
                                                     req<&FileTombstone::telegram_user_id>("telegram_user_id"),
                                                     req<&FileTombstone::origin>("origin"),
                                                     req<&FileTombstone::at>("at"),
                                                     req<&FileTombstone::source>("source"),
                                                 });
    return *f;
}

// Leaving out one of the three members is refused instead of being read as "nothing spent", which
// would let used ids look unused.
const json::Fields<FileSpent>& json_fields(const FileSpent*) {
    static const auto* f = strict<FileSpent>("struct FileSpent", {
                                                                     req<&FileSpent::endorse_ids>("endorse_ids"),
                                                                     req<&FileSpent::grant_ids>("grant_ids"),
                                                                     req<&FileSpent::invite_ids>("invite_ids"),
                                                                 });
    return *f;
}

// The descriptive text says FirstUseSnapshot while the C++ type is `FileSnapshot`; keep that in
// mind when searching the code for one or the other.
const json::Fields<FileSnapshot>& json_fields(const FileSnapshot*) {
    static const auto* f = strict<FileSnapshot>(
        "struct FirstUseSnapshot", {req<&FileSnapshot::taken_at>("taken_at"), req<&FileSnapshot::people>("people")});
    return *f;
}

// Repeats the device members of `FileKey` (`kind`, `platform`, optional `rpk`) but has no
// `source`; the two times and the count are all required.
const json::Fields<FileAttempt>& json_fields(const FileAttempt*) {
    static const auto* f = strict<FileAttempt>("struct FileAttempt",
                                               {
                                                   req<&FileAttempt::telegram_user_id>("telegram_user_id"),
                                                   req<&FileAttempt::role>("role"),
                                                   req<&FileAttempt::key_id>("key_id"),
                                                   req<&FileAttempt::spki>("spki"),
                                                   req<&FileAttempt::kind>("kind"),
                                                   req<&FileAttempt::platform>("platform"),
                                                   opt<&FileAttempt::rpk>("rpk"),
                                                   req<&FileAttempt::first_at>("first_at"),
                                                   req<&FileAttempt::last_at>("last_at"),
                                                   req<&FileAttempt::count>("count"),
                                               });
    return *f;
}

// Nothing is optional here, so a delegation without its `leader` or its `by` is refused as a
// whole.
const json::Fields<FileDelegation>& json_fields(const FileDelegation*) {
    static const auto* f = strict<FileDelegation>("struct FileDelegation", {
                                                                               req<&FileDelegation::party_id>("party_id"),
                                                                               req<&FileDelegation::party>("party"),
                                                                               req<&FileDelegation::leader>("leader"),
                                                                               req<&FileDelegation::by>("by"),
                                                                               req<&FileDelegation::at>("at"),
                                                                           });
    return *f;
}

// The single member is required, so an empty object does not pass for a switch state with a
// default mode.
const json::Fields<SwitchState>& json_fields(const SwitchState*) {
    static const auto* f =
        strict<SwitchState>("struct SwitchState", {req<&SwitchState::trusted_devices_mode>("trusted_devices_mode")});
    return *f;
}

// The top level of the file. The four optional members may be absent; the others must be there. A
// new member has to be `opt` if files written without it are still to be read, and a reader whose
// table lacks that member will refuse files that carry it.
const json::Fields<FileV1>& json_fields(const FileV1*) {
    static const auto* f = strict<FileV1>("struct FileV1", {
                                                               req<&FileV1::version>("version"),
                                                               req<&FileV1::switches>("switches"),
                                                               req<&FileV1::keys>("keys"),
                                                               req<&FileV1::tombstones>("tombstones"),
                                                               req<&FileV1::spent>("spent"),
                                                               opt<&FileV1::first_use_snapshot>("first_use_snapshot"),
                                                               req<&FileV1::grant_token>("grant_token"),
                                                               opt<&FileV1::attempts>("attempts"),
                                                               opt<&FileV1::last_bindings>("last_bindings"),
                                                               opt<&FileV1::parties>("parties"),
                                                           });
    return *f;
}

// Does not go through `strict`, because it must get the version out of a file whose other members
// it does not know. Given {"version":2,"extra":1} it skips `extra` and yields the version, where
// `FileV1` would refuse the unknown member. A missing version is not refused by this table either.
const json::Fields<VersionOnly>& json_fields(const VersionOnly*) {
    static const auto* f = new json::Fields<VersionOnly>("struct VersionOnly",
                                                         {opt<&VersionOnly::version>("version")}, false,
                                                         json::Unknown::Skip);
    return *f;
}

namespace source {

const json::Fields<Endorse>& json_fields(const Endorse*) {
    static const auto* f = strict<Endorse>("struct variant KeySource::Endorse",
                                           {req<&Endorse::by>("by"), req<&Endorse::endorse_id>("endorse_id")});
    return *f;
}
// `inv_id` and `invite_by` are each optional on their own; this table does not tie the presence of
// one to the other.
const json::Fields<Grant>& json_fields(const Grant*) {
    static const auto* f = strict<Grant>("struct variant KeySource::Grant", {
                                                                                req<&Grant::by>("by"),
                                                                                req<&Grant::grant_id>("grant_id"),
                                                                                opt<&Grant::inv_id>("inv_id"),
                                                                                opt<&Grant::invite_by>("invite_by"),
                                                                            });
    return *f;
}
const json::Fields<Recover>& json_fields(const Recover*) {
    static const auto* f = strict<Recover>("struct variant KeySource::Recover",
                                           {req<&Recover::replaced>("replaced"), req<&Recover::parents>("parents")});
    return *f;
}
// Here `grant_id` goes together with a required `party_id`, and the invite members of `Grant` are
// unknown and so refused.
const json::Fields<Party>& json_fields(const Party*) {
    static const auto* f = strict<Party>("struct variant KeySource::Party", {
                                                                                req<&Party::party_id>("party_id"),
                                                                                req<&Party::by>("by"),
                                                                                req<&Party::grant_id>("grant_id"),
                                                                            });
    return *f;
}
// The member "kind" inside the source object picks the alternative, and that alternative's own
// members sit beside it, as in {"kind":"endorse","by":…,"endorse_id":…}. No alternative may
// therefore have a member called "kind". The device `kind` of `FileKey` does not clash, as it
// stands one level further out.
const json::TaggedUnion<KeySource>& json_tagged(const KeySource*) {
    static const auto* u = new json::TaggedUnion<KeySource>("kind", "internally tagged enum KeySource",
                                                            {
                                                                json::unit_alternative<KeySource, Pair>("pair"),
                                                                json::record_alternative<KeySource, Endorse>("endorse"),
                                                                json::record_alternative<KeySource, Grant>("grant"),
                                                                json::record_alternative<KeySource, Recover>("recover"),
                                                                json::unit_alternative<KeySource, FirstUse>("first_use"),
                                                                json::record_alternative<KeySource, Party>("party"),
                                                            },
                                                            false);
    return *u;
}

}  // namespace source

namespace origin {

const json::Fields<Replaced>& json_fields(const Replaced*) {
    static const auto* f =
        strict<Replaced>("struct variant Origin::Replaced", {req<&Replaced::new_key_id>("new_key_id")});
    return *f;
}
// Built like the `KeySource` union: "pc" and "server" carry no members of their own, while
// "replaced" must also bring `new_key_id`. These tag strings are the file format, so renaming one
// makes existing files unreadable.
const json::TaggedUnion<Origin>& json_tagged(const Origin*) {
    static const auto* u = new json::TaggedUnion<Origin>("kind", "internally tagged enum Origin",
                                                         {
                                                             json::unit_alternative<Origin, Pc>("pc"),
                                                             json::record_alternative<Origin, Replaced>("replaced"),
                                                             json::unit_alternative<Origin, Server>("server"),
                                                         },
                                                         false);
    return *u;
}

}  // namespace origin

}  // namespace halvern::core::viewer_keys
