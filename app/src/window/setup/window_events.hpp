#pragma once
// The windows' and the tray menu's handlers: closing either window parks it
// in the tray (windows are never destroyed), the main window's focus brings
// back a request window closed by hand, and the tray's items show the
// window, send the owner's commands or quit.

#include <string_view>

#include "platform/shell/shell.hpp"

namespace halvern::app::setup {

void on_window_event(platform::shell::AppHandle& app, platform::shell::WindowEvent& event);
void on_tray_menu(platform::shell::AppHandle& app, std::string_view item);
void show_main_window(platform::shell::AppHandle& app);

}  // namespace halvern::app::setup
