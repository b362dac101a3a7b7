#pragma once
// The normalised forms of the few program paths and window classes the
// refresh compares twice a second, kept with the exact text each came from.
// A text is normalised again whenever its bytes differ from every kept one,
// so only the work is saved, never an answer.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace halvern::app::game_helper {

class NormalForms {
public:
    // As `same_exe_path(a, b)`.
    [[nodiscard]] bool same_exe_path(std::string_view a, std::string_view b);
    // As `same_window_class(a, b)`.
    [[nodiscard]] bool same_window_class(std::string_view a, std::string_view b);

private:
    enum class Kind : unsigned char { None, ExePath, WindowClass };
    struct Entry {
        Kind kind = Kind::None;
        std::string text;
        std::string normal;
    };
    // The entry holding `text`'s form, made in a slot other than `keep`.
    std::size_t find_or_make(Kind kind, std::string_view text, std::size_t keep);
    bool same(Kind kind, std::string_view a, std::string_view b);

    // Room for the record's and the settings' three texts each.
    std::array<Entry, 8> entries_;
    std::size_t next_ = 0;
};

}  // namespace halvern::app::game_helper
