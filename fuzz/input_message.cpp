// The viewer's input messages as the input-event task reads them: texts of
// at most 4096 bytes of valid UTF-8, then the reader, then the limits. A
// refusal is one line; a message that keeps the limits holds values inside
// them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "fuzz/quiet_log.hpp"
#include "protocol/input_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvern::protocol;
    halvern::fuzz::quiet_log();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.size() > 4096 || !halvern::base::is_valid_utf8(text)) return 0;
    auto m = decode_input_message(text);
    if (!m) {
        const std::string shown = m.error().display();
        if (shown.empty() || halvern::base::has_controls(shown)) std::abort();
        return 0;
    }
    if (check_input_limits(*m)) return 0;
    if (const auto* k = std::get_if<input::Key>(&*m)) {
        if (k->d > 1 || utf16_units(k->code) > 32) std::abort();
    } else if (const auto* r = std::get_if<input::Rel>(&*m)) {
        if (r->x.has_value() != r->y.has_value()) std::abort();
        if (r->x && !(*r->x >= 0 && *r->x <= 1 && *r->y >= 0 && *r->y <= 1)) std::abort();
    } else if (const auto* v = std::get_if<input::Visibility>(&*m)) {
        if (v->why && scalar_values(*v->why) > 32) std::abort();
    }
    return 0;
}
