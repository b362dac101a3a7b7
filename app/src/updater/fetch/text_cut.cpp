#include "app/src/updater/fetch/text_cut.hpp"

#include "base/quote.hpp"
#include "core/state/text/utf8.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::updater::fetch {

std::string cut_text(std::string_view text, std::size_t n) {
    if (i18n::code_point_count(text) <= n) return std::string(text);
    return core::text::cut_chars(text, n) + "…";
}

std::string shown_text(std::string_view text, std::size_t n) { return cut_text(base::escape_controls(text), n); }

std::string quote_cut(std::string_view text, std::size_t n) {
    if (i18n::code_point_count(text) <= n) return base::quoted(text);
    return base::quoted(core::text::cut_chars(text, n)) + "…";
}

}  // namespace halvern::app::updater::fetch
