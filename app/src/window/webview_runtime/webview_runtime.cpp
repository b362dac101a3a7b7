#include "app/src/window/webview_runtime/webview_runtime.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/supervision/start_failure/beacon.hpp"
#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "i18n/unicode_text.hpp"
#include "platform/shell/webkit_loader.hpp"

namespace halvern::app::webview_runtime {

namespace {

constexpr std::string_view kTarget = "halvern_app_lib::webview_runtime";
constexpr std::string_view kStepTarget = "halvern_app_lib";
constexpr std::string_view kSimulatedError =
    "simulated (HALVERN_SIMULATE_NO_WEBVIEW2): The system cannot find the file specified. (0x80070002)";

}  // namespace

std::expected<std::string, std::string> check_webview2_runtime(const platform::Environment& env, const Loader& loader) {
    std::optional<std::string> error;
    if (auto value = env.get(kSimulateVariable)) {
        if (!base::is_valid_utf8(*value)) {
            HLOG_DEBUG(kTarget, "not Unicode, so not a yes: the WebView2 loader is asked", {"var", kSimulateVariable},
                       {"value", base::utf8_lossy(*value)});
        } else {
            std::string_view trimmed = i18n::trim_unicode(*value);
            if (base::iequals_ascii(trimmed, "1") || base::iequals_ascii(trimmed, "yes") ||
                base::iequals_ascii(trimmed, "true")) {
                HLOG_WARN(kTarget,
                          "WebView2 Runtime reported missing on purpose: the loader is not asked (a live check of the "
                          "way out; unset the variable to start normally)",
                          {"var", kSimulateVariable}, {"value", *value});
                error = std::string(kSimulatedError);
            } else {
                HLOG_DEBUG(kTarget, "not a yes (1, true or yes): the WebView2 loader is asked", {"var", kSimulateVariable},
                           {"value", *value});
            }
        }
    }
    if (!error) {
        LoaderAnswer answer = loader ? loader() : platform::shell::webkit_version();
        if (answer.index() == 1) {
            error = std::get<1>(answer);
        } else {
            std::string version(i18n::trim_unicode(std::get<0>(answer)));
            if (version.empty()) return std::unexpected(std::string("the WebView2 loader found no runtime (empty version)"));
            return version;
        }
    }
    return std::unexpected("the WebView2 loader found no usable runtime: " + *error);
}

std::string notice_text(i18n::Locale locale) {
    if (locale == i18n::Locale::En) {
        return fmt::format("Halvern needs the Microsoft Edge WebView2 Runtime.\n\nPress OK to open the download page:\n{}",
                           kDownloadPage);
    }
    return fmt::format(
        "Для работы Halvern нужен Microsoft Edge WebView2 Runtime.\n\nНажми «ОК», чтобы открыть страницу загрузки:\n{}",
        kDownloadPage);
}

void show_webview2_missing(i18n::Locale locale, platform::NoticeSystem& notices) {
    auto answer = notices.show_message_box("Halvern", notice_text(locale));
    if (answer.code == 0) {
        HLOG_WARN(kTarget, "the WebView2 message box could not be shown: " + answer.error);
    } else if (answer.code == platform::kNoticeOk) {
        std::int64_t code = notices.open_page(kDownloadPage);
        if (code > 32) {
            HLOG_INFO(kTarget, "WebView2 download page opened for the owner", {"url", kDownloadPage});
        } else {
            HLOG_WARN(kTarget, "the WebView2 download page could not be opened", {"url", kDownloadPage}, {"code", code});
        }
    } else {
        HLOG_INFO(kTarget, "the owner closed the WebView2 message box without opening the page", {"answer", answer.code});
    }
}

platform::NoticeSystem& chosen_notice_system() {
    const auto& env = platform::system_environment();
    auto shell = env.get("HALVERN_SHELL");
    if (shell && *shell == "headless") {
        auto answer = env.get("HALVERN_SIM_NOTICE_ANSWER").value_or("cancel");
        int code = answer == "ok" ? platform::kNoticeOk : answer == "none" ? 0 : platform::kNoticeCancel;
        static auto* sim = new platform::SimNoticeSystem(code);
        return *sim;
    }
    return platform::linux_notice_system();
}

void webview_runtime_step(const core::config::Config& config, i18n::Locale locale, const core::entry::ServerEntry& entry,
                          const core::build_info::BuildInfo& build, const WayOut& way_out,
                          const platform::Environment& env, const Loader& loader) {
    auto checked = check_webview2_runtime(env, loader);
    if (checked) {
        HLOG_INFO(kStepTarget, "WebView2 Runtime found", {"version", *checked});
        return;
    }
    HLOG_ERROR(kStepTarget,
               "Microsoft Edge WebView2 Runtime not found: Halvern cannot draw its windows; telling the owner and exiting",
               {"detail", checked.error()}, {"url", kDownloadPage}, {"exit_code", kMissingExitCode});
    auto in_flight = start_failure::start_failure_beacon(config.server_url, entry, config.device_id, build, checked.error());
    show_webview2_missing(locale, way_out.notices ? *way_out.notices : chosen_notice_system());
    if (in_flight) start_failure::wait_beacon_grace(std::move(*in_flight));
    log_route::teardown_log_files("no_webview2");
    std::fflush(nullptr);
    if (way_out.exit) {
        way_out.exit(kMissingExitCode);
        return;
    }
    ::_exit(kMissingExitCode);
}

}  // namespace halvern::app::webview_runtime
