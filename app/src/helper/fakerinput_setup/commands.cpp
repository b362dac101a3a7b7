#include "app/src/helper/fakerinput_setup/commands.hpp"

#include <atomic>
#include <fmt/format.h>
#include <memory>

#include "app/src/helper/fakerinput_setup/operation.hpp"
#include "app/src/updater/maintenance/maintenance.hpp"
#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "platform/locale.hpp"
#include "platform/shell/emit_to.hpp"

namespace halvern::app::fakerinput_setup {

namespace {

using commands::Answer;
using commands::CallInputs;

#define FI_CO_TRY(var, expr)                                                 \
    auto var##_step = (expr);                                                \
    if (!var##_step) co_return Answer(std::unexpected(var##_step.error())); \
    auto var = std::move(*var##_step)

constexpr std::string_view kMainOnly = "Driver maintenance is only available in the owner's main window";

base::rt::Awaitable<Answer> start_fakerinput_maintenance(CallInputs in, MaintenanceOperation operation) {
    const std::string op(operation_name(operation));
    FI_CO_TRY(parts, in.state<SetupParts>("backend"));
    FI_CO_TRY(consent, in.flag("consent"));
    auto refuse = [&](std::string text) -> Answer {
        HLOG_WARN(kSetupTarget, "FakerInput maintenance refused before it started, or its task did not run",
                  {"operation", op}, {"error", text});
        return std::unexpected(std::move(text));
    };
    if (in.caller() != "main") co_return refuse(std::string(kMainOnly));
    if (!consent) co_return refuse("Separate owner consent is required for driver maintenance");
    if (!maintenance::claim_maintenance()) co_return refuse("FakerInput maintenance is already running");
    HLOG_INFO(kSetupTarget, "owner consented to FakerInput maintenance; starting", {"operation", op},
              {"embedded", "0.1.1"});
    platform::shell::AppHandle* app = in.app();
    ProgressSink sink{[app](const std::string& label, const std::string& event, const std::string& payload) {
                          if (!app) return base::Result<void>(base::fail("no application to send through"));
                          return platform::shell::emit_to(*app, label, event, payload);
                      },
                      in.caller()};
    auto ran = std::make_shared<std::atomic<bool>>(false);
    if (!parts->pool) {
        maintenance::release_maintenance();
        co_return refuse(fmt::format("FakerInput {} task failed: {}", op, "no blocking pool"));
    }
    // The job and its wait are named before the co_await: GCC 12 destroys
    // temporaries of a co_await's operand twice, which would drop the
    // parts' reference count once too often.
    auto job = [parts, operation, sink = std::move(sink), ran]() mutable {
        ran->store(true);
        return run_fakerinput_operation(operation, std::move(sink), *parts);
    };
    auto waiting = base::rt::spawn_blocking(*parts->pool, "fakerinput-" + op, std::move(job));
    auto done = co_await std::move(waiting);
    if (!done) {
        // A job that never started never took the mark over.
        if (!ran->load()) maintenance::release_maintenance();
        co_return refuse(fmt::format("FakerInput {} task failed: {}", op, done.error().display()));
    }
    if (!*done) co_return refuse(done->error());
    const MaintenanceResult& result = **done;
    HLOG_INFO(kSetupTarget, "FakerInput maintenance finished", {"operation", op},
              {"outcome", outcome_log_name(result.outcome)}, {"steps", steps_text(result.steps)});
    co_return result_json(result);
}

base::rt::Awaitable<Answer> get_fakerinput_status(CallInputs in) {
    FI_CO_TRY(parts, in.state<SetupParts>("backend"));
    FI_CO_TRY(recheck_arg, in.opt_flag("recheck"));
    const bool recheck = recheck_arg.value_or(false);
    auto unavailable = [](std::string text) -> Answer {
        HLOG_WARN(kSetupTarget, "FakerInput status unavailable", {"error", text});
        return std::unexpected(std::move(text));
    };
    if (in.caller() != "main") co_return unavailable(std::string(kMainOnly));
    std::expected<DriverState, base::Error> read = std::unexpected(base::Error("no blocking pool"));
    if (parts->pool) {
        auto job = [parts, recheck] {
            if (recheck) {
                HLOG_DEBUG(kSetupTarget, "owner asked to recheck the driver for live sessions");
                if (parts->backend) parts->backend->refresh_driver();
                return parts->reader->read_fakerinput_driver("check").state;
            }
            return parts->reader->read_fakerinput_driver("status").state;
        };
        auto waiting = base::rt::spawn_blocking(*parts->pool, std::string("fakerinput-status"), std::move(job));
        read = co_await std::move(waiting);
    }
    if (!read) {
        if (!status_check_failed().exchange(true)) {
            HLOG_DEBUG(kSetupTarget, "FakerInput status: the main view's row now says it could not check");
        }
        co_return unavailable("FakerInput status task failed: " + read.error().display());
    }
    if (status_check_failed().exchange(false)) {
        HLOG_DEBUG(kSetupTarget, "FakerInput status: read again; the main view's row shows the state");
    }
    const std::uint16_t langid = display_langid();
    const std::string_view language = windows_language(langid);
    HLOG_DEBUG(kSetupTarget, "Windows display language, for the driver dialog's button names",
               {"langid", fmt::format("{:#06x}", langid)}, {"language", language});
    std::string out = "{\"state\":\"" + std::string(driver_state_name(*read)) +
                      "\",\"install_supported\":true,\"windows_language\":\"" + std::string(language) + "\"}";
    co_return out;
}

}  // namespace

std::string_view windows_language(std::uint16_t langid) {
    switch (langid & 0x3FF) {
        case 0x19: return "ru";
        case 0x09: return "en";
        default: return "other";
    }
}

std::uint16_t display_langid() {
    auto name = platform::user_default_locale_name(platform::system_environment());
    if (!name) return 0x0409;
    std::string lang = name->substr(0, name->find_first_of("-_"));
    static constexpr std::pair<std::string_view, std::uint16_t> kTable[] = {
        {"ru", 0x0419}, {"en", 0x0409}, {"de", 0x0407}, {"fr", 0x040C}, {"es", 0x0C0A}, {"it", 0x0410},
        {"uk", 0x0422}, {"be", 0x0423}, {"kk", 0x043F}, {"pl", 0x0415}, {"tr", 0x041F}, {"zh", 0x0804},
    };
    for (auto [word, id] : kTable) {
        if (lang == word) return id;
    }
    return 0x007F;  // the invariant language: neither Russian nor English
}

void register_fakerinput_commands(commands::Dispatcher& d) {
    d.async("get_fakerinput_status", [](CallInputs in) { return get_fakerinput_status(std::move(in)); });
    d.async("install_fakerinput",
            [](CallInputs in) { return start_fakerinput_maintenance(std::move(in), MaintenanceOperation::Install); });
    d.async("uninstall_fakerinput",
            [](CallInputs in) { return start_fakerinput_maintenance(std::move(in), MaintenanceOperation::Remove); });
    d.async("reinstall_fakerinput",
            [](CallInputs in) { return start_fakerinput_maintenance(std::move(in), MaintenanceOperation::Reinstall); });
}

}  // namespace halvern::app::fakerinput_setup
