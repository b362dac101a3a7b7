#pragma once
// «Отправить логи»: the webview command `send_logs` (the main window only,
// one report at a time) and `gather_report`, which copies what the app
// knows, chooses the cap, packs and uploads, packs once more at the small
// cap after a 413 at the full one, and turns the outcome into the answer.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/diagnostics/pack_report.hpp"
#include "app/src/diagnostics/records.hpp"
#include "app/src/ground/commands/dispatcher.hpp"
#include "base/runtime/async_fwd.hpp"

namespace halvern::app::diagnostics {

// What the command needs besides the managed states.
struct SendLogsServices {
    base::rt::BlockingPool* pool = nullptr;
    base::rt::Timers* timers = nullptr;
    std::optional<std::string> extra_ca_file;  // trusted besides the system's (development builds)
    LogsDirSource logs_dir;                    // none: the router's
    base::Duration stall_body = std::chrono::seconds(30);
    base::Duration stall_answer = std::chrono::seconds(60);
    // The webview runtime's check for system.json (start-up's).
    std::function<std::expected<std::string, std::string>()> webview2 = nullptr;
};

base::rt::Awaitable<SendLogsResult> gather_report(std::optional<std::string> comment,
                                                  std::optional<std::string> session,
                                                  platform::shell::AppHandle& app, std::string window,
                                                  std::shared_ptr<Diagnostics> diagnostics,
                                                  const SendLogsServices& services);

void register_send_logs(commands::Dispatcher& dispatcher, SendLogsServices services);

}  // namespace halvern::app::diagnostics
