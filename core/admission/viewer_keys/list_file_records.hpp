#pragma once
// The records of viewer_keys.json as the file holds them (texts where memory
// holds parsed keys), with their strict JSON tables. Used by the list
// file's reader and writer only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/decode.hpp"
#include "base/json/tagged.hpp"
#include "core/admission/viewer_keys/key_list.hpp"

namespace halvern::core::viewer_keys {

// A device kind or platform: 1 to 24 bytes of a-z, 0-9 and "_".
[[nodiscard]] bool is_kind_form(std::string_view text);

struct DeviceKind {
    std::string text;
};
struct DevicePlatform {
    std::string text;
};

struct FileLeader {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    KeyId key_id;
    std::string spki;
};

struct FileKey {
    KeyId key_id;
    std::string spki;
    Person person;
    Role role = Role::Guest;
    DeviceKind kind;
    DevicePlatform platform;
    std::optional<std::string> rpk;
    KeySource source;
    bool unconfirmed = false;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> last_used_at;
};

struct FileTombstone {
    KeyId key_id;
    std::string spki;
    std::int64_t telegram_user_id = 0;
    Origin origin;
    std::int64_t at = 0;
    KeySource source;
};

struct FileSpent {
    std::vector<GroundId> endorse_ids;
    std::vector<GroundId> grant_ids;
    std::vector<GroundId> invite_ids;
};

struct FileSnapshot {
    std::int64_t taken_at = 0;
    std::vector<SnapshotPerson> people;
};

struct FileAttempt {
    std::int64_t telegram_user_id = 0;
    Role role = Role::Guest;
    KeyId key_id;
    std::string spki;
    DeviceKind kind;
    DevicePlatform platform;
    std::optional<std::string> rpk;
    std::int64_t first_at = 0;
    std::int64_t last_at = 0;
    std::uint32_t count = 0;
};

struct FileDelegation {
    GroundId party_id;
    std::string party;
    FileLeader leader;
    KeyId by;
    std::int64_t at = 0;
};

struct SwitchState {
    bool trusted_devices_mode = false;
};

struct FileV1 {
    base::json::Value version;
    SwitchState switches;
    std::vector<FileKey> keys;
    std::vector<FileTombstone> tombstones;
    FileSpent spent;
    std::optional<FileSnapshot> first_use_snapshot;
    std::string grant_token;
    std::vector<FileAttempt> attempts;
    std::optional<std::vector<KnownBinding>> last_bindings;
    std::vector<FileDelegation> parties;
};

// The probe read before the whole record: only `version` is looked at.
struct VersionOnly {
    std::optional<base::json::Value> version;
};

const base::json::EnumTable<Role>& json_enum(const Role*);
const base::json::Fields<Person>& json_fields(const Person*);
const base::json::Fields<SnapshotPerson>& json_fields(const SnapshotPerson*);
const base::json::Fields<KnownBinding>& json_fields(const KnownBinding*);
const base::json::Fields<FileLeader>& json_fields(const FileLeader*);
const base::json::Fields<FileKey>& json_fields(const FileKey*);
const base::json::Fields<FileTombstone>& json_fields(const FileTombstone*);
const base::json::Fields<FileSpent>& json_fields(const FileSpent*);
const base::json::Fields<FileSnapshot>& json_fields(const FileSnapshot*);
const base::json::Fields<FileAttempt>& json_fields(const FileAttempt*);
const base::json::Fields<FileDelegation>& json_fields(const FileDelegation*);
const base::json::Fields<SwitchState>& json_fields(const SwitchState*);
const base::json::Fields<FileV1>& json_fields(const FileV1*);
const base::json::Fields<VersionOnly>& json_fields(const VersionOnly*);

namespace source {
const base::json::Fields<Endorse>& json_fields(const Endorse*);
const base::json::Fields<Grant>& json_fields(const Grant*);
const base::json::Fields<Recover>& json_fields(const Recover*);
const base::json::Fields<Party>& json_fields(const Party*);
const base::json::TaggedUnion<KeySource>& json_tagged(const KeySource*);
}  // namespace source

namespace origin {
const base::json::Fields<Replaced>& json_fields(const Replaced*);
const base::json::TaggedUnion<Origin>& json_tagged(const Origin*);
}  // namespace origin

}  // namespace halvern::core::viewer_keys

namespace halvern::base::json {

// A checked text: the refusal names the form.
bool read_form_text(Reader& r, std::string& out, bool (*ok)(std::string_view), const char* refusal);
bool form_text_from_value(const Value& v, std::string& out, JsonError& err, bool (*ok)(std::string_view),
                          const char* refusal);

template <>
struct Decode<core::text::KeyId> {
    static bool from_stream(Reader& r, core::text::KeyId& out);
    static bool from_value(const Value& v, core::text::KeyId& out, JsonError& err);
};
template <>
struct Decode<core::viewer_keys::GroundId> {
    static bool from_stream(Reader& r, core::viewer_keys::GroundId& out);
    static bool from_value(const Value& v, core::viewer_keys::GroundId& out, JsonError& err);
};
template <>
struct Decode<core::viewer_keys::DeviceKind> {
    static bool from_stream(Reader& r, core::viewer_keys::DeviceKind& out);
    static bool from_value(const Value& v, core::viewer_keys::DeviceKind& out, JsonError& err);
};
template <>
struct Decode<core::viewer_keys::DevicePlatform> {
    static bool from_stream(Reader& r, core::viewer_keys::DevicePlatform& out);
    static bool from_value(const Value& v, core::viewer_keys::DevicePlatform& out, JsonError& err);
};

}  // namespace halvern::base::json
