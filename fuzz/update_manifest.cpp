// The update manifest's reader and rules over any bytes: a refusal is one
// line of text; an accepted entry's address reads back to itself, and its
// identity is 64 hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/src/updater/fetch/manifest.hpp"
#include "fuzz/quiet_log.hpp"

namespace {

void one_line(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace fetch = halvern::app::updater::fetch;
    auto manifest = fetch::read_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) {
        one_line(manifest.error());
        return 0;
    }
    auto version = fetch::manifest_version(*manifest);
    if (!version) {
        one_line(version.error());
        return 0;
    }
    auto entry = fetch::select_entry(*manifest);
    if (!entry) {
        one_line(entry.error());
        return 0;
    }
    if (auto refused = fetch::check_entry_address(*entry)) {
        one_line(*refused);
        return 0;
    }
    auto again = fetch::parse_url(entry->url.href());
    if (!again || again->href() != entry->url.href()) std::abort();
    if (auto integrity = fetch::newer_only_rules(*entry); !integrity) one_line(integrity.error());
    if (fetch::entry_identity(*version, *entry).size() != 64) std::abort();
    return 0;
}
