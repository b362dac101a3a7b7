#include "app/src/updater/fetch/update_key.hpp"

#include <vector>

#include <fmt/format.h>

#include "app/src/updater/fetch/minisign.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::updater::fetch {

namespace {

// Lines at each line feed, one carriage return at a line's end dropped; the
// text after the last line feed is a line when it is not empty.
std::vector<std::string_view> key_text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

UpdateKeyParse parse_update_public_key(std::string_view text) {
    std::vector<std::string_view> key_lines;
    for (auto line : key_text_lines(text)) {
        auto trimmed = i18n::trim_unicode(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        key_lines.push_back(trimmed);
    }
    if (key_lines.empty()) return NoUpdateKey{};
    if (key_lines.size() > 1) return UpdateKeyRefusal{fmt::format("{} key lines, expected one", key_lines.size())};
    auto decoded = base::base64_decode(key_lines.front());
    if (!decoded) return UpdateKeyRefusal{fmt::format("not base64: {}", base::describe(decoded.error()))};
    std::string file(decoded->begin(), decoded->end());
    if (!base::is_valid_utf8(file)) return UpdateKeyRefusal{"not a minisign key file"};
    if (auto key = decode_minisign_key(file); !key) {
        return UpdateKeyRefusal{fmt::format("not a minisign public key: {}", describe(key.error()))};
    }
    auto lines = key_text_lines(file);
    if (lines.size() < 2) return UpdateKeyRefusal{"no key line in the key file"};
    auto blob = base::base64_decode(i18n::trim_unicode(lines[1]));
    if (!blob) return UpdateKeyRefusal{fmt::format("key line not base64: {}", base::describe(blob.error()))};
    if (blob->size() != 42 || (*blob)[0] != 'E' || (*blob)[1] != 'd') {
        return UpdateKeyRefusal{fmt::format("{} bytes, not an Ed25519 minisign key", blob->size())};
    }
    return UpdateKey{std::string(key_lines.front()),
                     key_id_text(std::span<const std::uint8_t, 8>(blob->data() + 2, 8))};
}

}  // namespace halvern::app::updater::fetch
