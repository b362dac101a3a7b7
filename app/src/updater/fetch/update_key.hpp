#pragma once
// The update key: the one Ed25519 public key that signs releases, carried by
// the build as text (its value is a build setting). The text holds one key
// line, the standard base64 of a minisign public key file, among blank lines
// and lines that begin with "#". Messages name it "updater.pub".

#include <string>
#include <string_view>
#include <variant>

namespace halvern::app::updater::fetch {

inline constexpr const char* kKeyFileName = "updater.pub";

struct UpdateKey {
    std::string key_line;  // trimmed
    std::string key_id;    // 16 upper-case hex digits, as minisign shows it
    friend bool operator==(const UpdateKey&, const UpdateKey&) = default;
};
// The text holds no key line.
struct NoUpdateKey {
    friend bool operator==(const NoUpdateKey&, const NoUpdateKey&) = default;
};
// Why the text is unusable ("2 key lines, expected one", "not base64: …",
// "not a minisign key file", "not a minisign public key: …", "no key line in
// the key file", "key line not base64: …", "{} bytes, not an Ed25519
// minisign key").
struct UpdateKeyRefusal {
    std::string text;
    friend bool operator==(const UpdateKeyRefusal&, const UpdateKeyRefusal&) = default;
};
using UpdateKeyParse = std::variant<UpdateKey, NoUpdateKey, UpdateKeyRefusal>;

// Pure: reads nothing else, logs nothing.
[[nodiscard]] UpdateKeyParse parse_update_public_key(std::string_view text);

// The key text this program was built with (the build setting
// HALVERN_UPDATE_KEY_FILE names the file it comes from).
[[nodiscard]] std::string_view compiled_update_key_text();

}  // namespace halvern::app::updater::fetch
