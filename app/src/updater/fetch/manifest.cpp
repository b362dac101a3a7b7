#include "app/src/updater/fetch/manifest.hpp"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "app/src/updater/fetch/signature.hpp"
#include "app/src/updater/fetch/text_cut.hpp"
#include "base/ascii.hpp"
#include "base/json/decode.hpp"
#include "base/json/reader.hpp"
#include "base/quote.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::updater::fetch {

namespace json = base::json;

namespace {

constexpr std::size_t kVersionChars = 64;
constexpr std::size_t kAddressChars = 2048;
constexpr std::size_t kKeysListed = 8;

// The manifest's fields in their declared (and positional) order.
constexpr std::string_view kManifestFields[] = {"version", "notes", "pub_date", "platforms",
                                                "url", "signature", "halvern_test_key"};
constexpr std::string_view kPlatformFields[] = {"url", "signature", "sha256", "size"};

int manifest_field(std::string_view key) {
    if (key == "name") return 0;  // a second name for `version`
    for (int i = 0; i < 7; ++i) {
        if (kManifestFields[i] == key) return i;
    }
    return -1;
}
int platform_field(std::string_view key) {
    for (int i = 0; i < 4; ++i) {
        if (kPlatformFields[i] == key) return i;
    }
    return -1;
}

bool read_url(json::Reader& r, Url& out) {
    std::string text;
    if (!json::Decode<std::string>::from_stream(r, text)) return false;
    auto url = parse_url(text);
    if (!url) return r.fail(url.error());
    out = std::move(*url);
    return true;
}

bool read_optional_url(json::Reader& r, std::optional<Url>& out) {
    if (r.peek_ws() == 'n') {
        r.eat();
        if (!r.parse_ident("ull")) return false;
        out.reset();
        return true;
    }
    Url url;
    if (!read_url(r, url)) return false;
    out = std::move(url);
    return true;
}

bool read_text_or_count(json::Reader& r, TextOrCount& out) {
    json::Value v;
    if (!r.parse_value(&v)) return false;
    out = TextOrCount{};
    if (v.is_null()) {
        out.kind = TextOrCount::Kind::Absent;
    } else if (v.is_string()) {
        out.kind = TextOrCount::Kind::Text;
        out.text = v.as_string();
    } else if (v.is_u64()) {
        out.kind = TextOrCount::Kind::Count;
        out.count = v.as_u64();
    } else {
        out.kind = TextOrCount::Kind::Other;
    }
    return true;
}

bool read_platform_field(json::Reader& r, int index, Platform& out) {
    switch (index) {
        case 0: return read_url(r, out.url);
        case 1: return json::Decode<std::string>::from_stream(r, out.signature);
        case 2: return read_text_or_count(r, out.sha256);
        default: return read_text_or_count(r, out.size);
    }
}

// Skips the rest of an array that has more values than fields and refuses it.
bool too_many(json::Reader& r, bool& first, std::size_t fields, std::string_view expecting) {
    std::size_t count = fields + 1;
    if (!r.parse_value(nullptr)) return false;
    while (r.next_element(first)) {
        if (!r.parse_value(nullptr)) return false;
        ++count;
    }
    if (r.failed()) return false;
    return r.fail(fmt::format("invalid length {}, expected {} with at most {} elements", count, expecting, fields));
}

// How one of the document's structs reads: by field name from an object,
// or by position from an array of its fields' values.
template <class T>
struct StructShape {
    std::string_view name;  // "struct Platform"
    std::span<const std::string_view> fields;
    std::size_t required;  // the leading fields that must be given
    int (*index_of)(std::string_view key);
    bool (*read_field)(json::Reader&, int, T&);
};

template <class T>
bool read_struct(json::Reader& r, T& out, const StructShape<T>& shape) {
    const std::size_t n = shape.fields.size();
    auto c = r.peek_ws();
    if (!c) return r.fail_peek(json::text::kEofValue);
    if (*c == '{') {
        if (!r.enter()) return false;
        r.eat();
        std::vector<bool> seen(n, false);
        bool first = true;
        std::string key;
        while (r.next_key(key, first)) {
            int index = shape.index_of(key);
            if (!r.parse_colon()) return false;
            if (index < 0) {
                if (!r.parse_value(nullptr)) return false;
                continue;
            }
            const auto at = static_cast<std::size_t>(index);
            if (seen[at]) return r.fail(json::detail::duplicate_field_text(shape.fields[at]));
            seen[at] = true;
            if (!shape.read_field(r, index, out)) return false;
        }
        if (r.failed()) return false;
        r.leave();
        if (!r.end_object()) return false;
        for (std::size_t i = 0; i < shape.required; ++i) {
            if (!seen[i]) return r.fail(json::detail::missing_field_text(shape.fields[i]));
        }
        return true;
    }
    if (*c == '[') {
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        std::size_t found = 0;
        for (; found < n; ++found) {
            if (!r.next_element(first)) break;
            if (!shape.read_field(r, static_cast<int>(found), out)) return false;
        }
        if (r.failed()) return false;
        if (found == n && r.next_element(first)) return too_many(r, first, n, shape.name);
        if (r.failed()) return false;
        r.leave();
        if (!r.end_array()) return false;
        if (found < shape.required) {
            return r.fail(json::detail::invalid_length_text(found, json::detail::with_elements(shape.name, n)));
        }
        return true;
    }
    return r.invalid_type(shape.name);
}

bool read_platform(json::Reader& r, Platform& out) {
    static constexpr StructShape<Platform> kShape{"struct Platform", kPlatformFields, 2, platform_field,
                                                  read_platform_field};
    return read_struct(r, out, kShape);
}

bool read_platforms(json::Reader& r, std::optional<std::map<std::string, Platform>>& out) {
    auto c = r.peek_ws();
    if (c == 'n') {
        r.eat();
        if (!r.parse_ident("ull")) return false;
        out.reset();
        return true;
    }
    if (c != '{') return r.invalid_type("a map");
    if (!r.enter()) return false;
    r.eat();
    std::map<std::string, Platform> platforms;
    bool first = true;
    std::string key;
    while (r.next_key(key, first)) {
        if (!r.parse_colon()) return false;
        Platform platform;
        if (!read_platform(r, platform)) return false;
        platforms.insert_or_assign(key, std::move(platform));  // a repeated key keeps the later entry
    }
    if (r.failed()) return false;
    r.leave();
    if (!r.end_object()) return false;
    out = std::move(platforms);
    return true;
}

bool read_manifest_field(json::Reader& r, int index, Manifest& out) {
    switch (index) {
        case 0: return json::Decode<std::string>::from_stream(r, out.version);
        case 1: return json::Decode<std::optional<std::string>>::from_stream(r, out.notes);
        case 2: return json::Decode<std::optional<std::string>>::from_stream(r, out.pub_date);
        case 3: return read_platforms(r, out.platforms);
        case 4: return read_optional_url(r, out.url);
        case 5: return json::Decode<std::optional<std::string>>::from_stream(r, out.signature);
        default: return json::Decode<std::optional<bool>>::from_stream(r, out.halvern_test_key);
    }
}

bool read_manifest_value(json::Reader& r, Manifest& out) {
    static constexpr StructShape<Manifest> kShape{"struct Manifest", kManifestFields, 1, manifest_field,
                                                  read_manifest_field};
    return read_struct(r, out, kShape);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string value_text(const TextOrCount& value) {
    switch (value.kind) {
        case TextOrCount::Kind::Text: return cut_text(value.text, 80);
        case TextOrCount::Kind::Count: return std::to_string(value.count);
        default: return "a value that is neither text nor a byte count";
    }
}

std::expected<Manifest, std::string> read_manifest(std::string_view bytes) {
    json::Reader r(bytes);
    Manifest out;
    if (!read_manifest_value(r, out) || !r.finish()) return std::unexpected(r.error().display());
    return out;
}

std::expected<version::SemVer, std::string> manifest_version(const Manifest& manifest) {
    const std::string& v = manifest.version;
    if (i18n::code_point_count(v) > kVersionChars) {
        return std::unexpected(fmt::format("the manifest's version {} is longer than {} characters",
                                           base::escape_controls(cut_text(v, kVersionChars)), kVersionChars));
    }
    std::string_view bare = v;
    while (bare.starts_with('v')) bare.remove_prefix(1);
    auto parsed = version::parse_semver(bare);
    if (!parsed) {
        return std::unexpected(fmt::format("the manifest's version {} is not SemVer: {}", base::escape_controls(v),
                                           shown_text(parsed.error(), 120)));
    }
    return std::move(*parsed);
}

std::expected<Entry, std::string> select_entry(const Manifest& manifest) {
    if (manifest.platforms) {
        const auto& platforms = *manifest.platforms;
        auto found = platforms.find(std::string(kPlatformKey));
        if (found == platforms.end()) {
            std::string list;
            std::size_t listed = 0;
            for (const auto& [key, platform] : platforms) {
                if (listed == kKeysListed) break;
                if (listed++) list += ", ";
                list += base::escape_controls(cut_text(key, 64));
            }
            return std::unexpected(fmt::format("the manifest has no {} entry ({} platforms: {}{})", kPlatformKey,
                                               platforms.size(), list, platforms.size() > kKeysListed ? ", …" : ""));
        }
        return Entry{found->second.url, found->second.signature, found->second.sha256, found->second.size, true};
    }
    if (!manifest.url) return std::unexpected(std::string("the manifest has neither platforms nor a url"));
    if (!manifest.signature) return std::unexpected(std::string("the manifest has neither platforms nor a signature"));
    return Entry{*manifest.url, *manifest.signature, {}, {}, false};
}

std::optional<std::string> check_entry_address(const Entry& entry) {
    std::size_t length = i18n::code_point_count(entry.url.href());
    if (length > kAddressChars) {
        return fmt::format("the exe's address is {} characters long, more than {}", length, kAddressChars);
    }
    return std::nullopt;
}

std::expected<ExeIntegrity, std::string> newer_only_rules(const Entry& entry) {
    if (!entry.from_platforms) {
        return std::unexpected(fmt::format("the manifest has no platforms.{} entry (no sha256, no size)", kPlatformKey));
    }
    if (entry.sha256.absent()) return std::unexpected(std::string("the manifest has no sha256"));
    bool hex = entry.sha256.kind == TextOrCount::Kind::Text && entry.sha256.text.size() == 64 &&
               std::all_of(entry.sha256.text.begin(), entry.sha256.text.end(), is_hex_digit);
    if (!hex) {
        return std::unexpected(fmt::format("manifest sha256 is not 64 hex digits: {}",
                                           base::escape_controls(value_text(entry.sha256))));
    }
    if (entry.size.absent()) return std::unexpected(std::string("the manifest has no size"));
    if (entry.size.kind != TextOrCount::Kind::Count) {
        return std::unexpected(
            fmt::format("manifest size is not a byte count: {}", base::escape_controls(value_text(entry.size))));
    }
    return ExeIntegrity{base::ascii_upper(entry.sha256.text), entry.size.count};
}

std::string entry_identity(const version::SemVer& version, const Entry& entry) {
    std::string text = version::version_text(version);
    text += '\n';
    text += entry.url.href();
    text += '\n';
    text += entry.signature;
    text += '\n';
    text += entry.sha256.absent() ? std::string("-") : value_text(entry.sha256);
    text += '\n';
    text += entry.size.absent() ? std::string("-") : value_text(entry.size);
    return sha256_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

UpdateOffer make_offer(const version::SemVer& version, const Entry& entry, std::string user_agent) {
    return UpdateOffer{version::version_text(version), entry.url, entry.signature, newer_only_rules(entry),
                       entry_identity(version, entry), std::move(user_agent)};
}

}  // namespace halvern::app::updater::fetch
