#pragma once
// The update manifest: the JSON document in which the service announces its
// newest release. The reader takes the document's bytes to a `Manifest` or a
// reason; the field rules, the entry selection, the version text and the
// entry identity turn an accepted document into what the check needs. It
// knows nothing of HTTP or of the running version: the manifest fetch
// applies the rules in its own order and decides what is newer.
//
//   {"version": "1.4.0",                 (or "name"; "v1.4.0" reads the same)
//    "notes": "…", "pub_date": "…",
//    "platforms": {"windows-x86_64": {"url": "https://…/Halvern-1.4.0.exe",
//                                      "signature": "<base64 minisign file>",
//                                      "sha256": "<64 hex>", "size": 123}},
//    "halvern_test_key": false}
//
// Either object may also be given positionally, as an array of its fields'
// values in this order. Unknown keys are skipped at every level; a key given
// twice inside "platforms" keeps the later entry.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/updater/fetch/url.hpp"
#include "app/src/updater/version/semver.hpp"

namespace halvern::app::updater::fetch {

// The platform key this program uses; compared exactly.
inline constexpr std::string_view kPlatformKey = "windows-x86_64";

// The value of `sha256` and `size`, whatever JSON the document holds there.
struct TextOrCount {
    enum class Kind { Absent, Text, Count, Other };
    Kind kind = Kind::Absent;
    std::string text;         // Text
    std::uint64_t count = 0;  // Count

    [[nodiscard]] bool absent() const { return kind == Kind::Absent; }
};

// For messages and the entry identity: a text cut to 80 characters with
// "…", a count's digits, or "a value that is neither text nor a byte count".
[[nodiscard]] std::string value_text(const TextOrCount& value);

struct Platform {
    Url url;
    std::string signature;
    TextOrCount sha256;
    TextOrCount size;
};

struct Manifest {
    std::string version;  // as the document gives it
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, Platform>> platforms;  // keys in byte order
    std::optional<Url> url;
    std::optional<std::string> signature;
    std::optional<bool> halvern_test_key;
};

// The document, or the reader's reason followed by " at line {} column {}".
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view bytes);

// The entry for this platform (from `platforms`, or the top-level `url` and
// `signature` of a document without platforms).
struct Entry {
    Url url;
    std::string signature;
    TextOrCount sha256;
    TextOrCount size;
    bool from_platforms = false;
};

// The field rules that refuse a manifest, one function each in the order the
// check applies them; each answers the refusal text.
// The version's length (64 characters) and its SemVer form once every
// leading "v" is dropped.
[[nodiscard]] std::expected<version::SemVer, std::string> manifest_version(const Manifest& manifest);
[[nodiscard]] std::expected<Entry, std::string> select_entry(const Manifest& manifest);
// The entry's address in normal form is at most 2048 characters.
[[nodiscard]] std::optional<std::string> check_entry_address(const Entry& entry);

// The exe's checksum and size, when the newer-only rules pass.
struct ExeIntegrity {
    std::string sha256;  // 64 hex digits, upper case
    std::uint64_t size = 0;
    friend bool operator==(const ExeIntegrity&, const ExeIntegrity&) = default;
};
// The newer-only rules: refuse nothing by themselves, but the text of the
// first that fails travels with the offer.
[[nodiscard]] std::expected<ExeIntegrity, std::string> newer_only_rules(const Entry& entry);

// The entry identity: 64 lower-case hex digits of the SHA-256 over the
// version text, the address, the signature, and the `value_text`s of sha256
// and size ("-" when absent), joined by "\n".
[[nodiscard]] std::string entry_identity(const version::SemVer& version, const Entry& entry);

// A newer release's entry as the check hands it on.
struct UpdateOffer {
    std::string version_text;  // canonical, no leading "v"
    Url url;
    std::string signature;
    std::expected<ExeIntegrity, std::string> integrity;  // or the refusal of a newer-only rule
    std::string entry;
    std::string user_agent;
};

[[nodiscard]] UpdateOffer make_offer(const version::SemVer& version, const Entry& entry, std::string user_agent);

}  // namespace halvern::app::updater::fetch
