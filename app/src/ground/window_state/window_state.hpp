#pragma once
// What the window side's rooms share of its managed state: the main
// window's text scale, the window's language, and the application id the
// shell, the toasts and the instance probe name the program by.

#include <mutex>

#include "i18n/native_texts.hpp"

namespace halvern::app::desktop {

struct MainWindowText {
    std::mutex mutex;
    double sized_for = 1.0;  // the text scale the main window was last sized for
    bool first_report_seen = false;
};

// The window's language, managed state.
struct LocaleState {
    i18n::Locale locale = i18n::Locale::En;
};

inline constexpr const char* kAppId = "com.halvern.agent";

}  // namespace halvern::app::desktop
