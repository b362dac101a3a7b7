#include "app/src/start/exit/display_loss.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/display_loss.hpp"

namespace halvern::app::exit {

namespace {
constexpr std::string_view kLossTarget = "halvern_app_lib::system";
std::atomic<bool> g_ended_for_display_loss{false};
}  // namespace

void end_for_lost_display(platform::shell::AppHandle& app, const std::string& reason) {
    if (g_ended_for_display_loss.exchange(true)) return;
    HLOG_ERROR(kLossTarget,
               fmt::format("display lost: {}; without it nothing is captured and no input reaches the desktop, so "
                           "the agent ends",
                           reason),
               {"exit_code", std::int64_t{kDisplayLostExitCode}});
    app.request_exit(kDisplayLostExitCode);
}

void end_on_display_loss(platform::shell::AppHandle& app) {
    platform::on_display_lost([&app](const std::string& reason) { end_for_lost_display(app, reason); });
}

void check_display_at_exit(platform::shell::AppHandle& app) {
    if (auto lost = platform::display_lost_now()) end_for_lost_display(app, *lost);
}

}  // namespace halvern::app::exit
