#pragma once
// The webview runtime check at start, and the way out without one: the
// start-failure report, the owner's notice in the UI language, a short
// grace for the report, the log files closed, exit code 3. Here the
// runtime is WebKitGTK; the texts keep the names the owner's platform uses.

#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "core/state/config/build_info.hpp"
#include "core/state/config/server_entry.hpp"
#include "core/state/config/settings.hpp"
#include "i18n/native_texts.hpp"
#include "platform/env.hpp"
#include "platform/notice.hpp"

namespace halvern::app::webview_runtime {

inline constexpr int kMissingExitCode = 3;
inline constexpr const char* kDownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";
inline constexpr const char* kSimulateVariable = "HALVERN_SIMULATE_NO_WEBVIEW2";

// The loader's answer: the version (index 0) or its error text (index 1).
using LoaderAnswer = std::variant<std::string, std::string>;
using Loader = std::function<LoaderAnswer()>;

// The installed runtime's version, trimmed and never empty, or the reason
// text of a missing one.
[[nodiscard]] std::expected<std::string, std::string> check_webview2_runtime(
    const platform::Environment& env = platform::system_environment(), const Loader& loader = {});

// The box's text for the locale.
[[nodiscard]] std::string notice_text(i18n::Locale locale);
// Shows the notice and opens the download page on OK.
void show_webview2_missing(i18n::Locale locale, platform::NoticeSystem& notices);

// The notice form the program runs with: the scripted one in the headless
// shell (HALVERN_SIM_NOTICE_ANSWER: ok, cancel or none), else GTK's.
[[nodiscard]] platform::NoticeSystem& chosen_notice_system();

struct WayOut {
    platform::NoticeSystem* notices = nullptr;
    std::function<void(int)> exit;  // _exit when empty
};

// The start-up step: returns when a runtime is found; otherwise reports,
// tells the owner, closes the log files and exits with code 3.
void webview_runtime_step(const core::config::Config& config, i18n::Locale locale,
                          const core::entry::ServerEntry& entry, const core::build_info::BuildInfo& build,
                          const WayOut& way_out = {}, const platform::Environment& env = platform::system_environment(),
                          const Loader& loader = {});

}  // namespace halvern::app::webview_runtime
