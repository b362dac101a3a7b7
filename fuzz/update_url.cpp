// The address parser over any text: an address it accepts has a normal form
// that reads back to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/src/updater/fetch/address_rules.hpp"
#include "app/src/updater/fetch/url.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace fetch = halvern::app::updater::fetch;
    auto url = fetch::parse_url(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!url) return 0;
    auto again = fetch::parse_url(url->href());
    if (!again || again->href() != url->href()) std::abort();
    (void)fetch::on_this_machine(*url);
    return 0;
}
