#include "app/src/helper/game_helper/normal_forms.hpp"

#include "i18n/unicode_text.hpp"

namespace halvern::app::game_helper {

std::size_t NormalForms::find_or_make(Kind kind, std::string_view text, std::size_t keep) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].kind == kind && entries_[i].text == text) return i;
    }
    if (next_ == keep) next_ = (next_ + 1) % entries_.size();
    std::size_t slot = next_;
    next_ = (next_ + 1) % entries_.size();
    auto& entry = entries_[slot];
    entry.kind = kind;
    entry.text.assign(text);
    entry.normal = kind == Kind::ExePath ? i18n::normal_exe_path(text) : i18n::normal_window_class(text);
    return slot;
}

bool NormalForms::same(Kind kind, std::string_view a, std::string_view b) {
    auto first = find_or_make(kind, a, entries_.size());
    auto second = find_or_make(kind, b, first);
    return entries_[first].normal == entries_[second].normal;
}

bool NormalForms::same_exe_path(std::string_view a, std::string_view b) { return same(Kind::ExePath, a, b); }

bool NormalForms::same_window_class(std::string_view a, std::string_view b) { return same(Kind::WindowClass, a, b); }

}  // namespace halvern::app::game_helper
