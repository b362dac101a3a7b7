#pragma once
// A test window whose cursor the test sets (a font cursor or a blank one),
// with the pointer warped inside it; X calls kept out of the test itself.

#include <string>

namespace halvern::input::testing {

class CursorWindow {
public:
    explicit CursorWindow(const std::string& display);
    ~CursorWindow();
    CursorWindow(const CursorWindow&) = delete;
    CursorWindow& operator=(const CursorWindow&) = delete;
    [[nodiscard]] bool ok() const { return dpy_ != nullptr; }
    // The X font cursor of that shape number (XC_*).
    void font_cursor(unsigned shape);
    void blank_cursor();

private:
    void* dpy_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace halvern::input::testing
