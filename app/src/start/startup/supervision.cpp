#include "app/src/start/startup/supervision.hpp"

#include "app/src/owner/autostart/autostart.hpp"
#include "app/src/owner/autostart/entry.hpp"
#include "app/src/supervision/stall_watch/start.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::app::startup {

namespace {

class ProgramSupervision final : public setup::services::Supervision {
public:
    explicit ProgramSupervision(base::rt::Runtime& runtime) : runtime_(runtime) {}

    void check_autostart_at_startup(std::shared_ptr<core::agent::SharedSettings> settings) override {
        if (!settings) {
            HLOG_WARN(autostart::kTarget, "autostart entry not checked: no settings");
            return;
        }
        autostart::check_autostart_at_startup(*settings);
    }

    void start_stall_watch(platform::shell::AppHandle& app, core::step_watch::StepWatch steps) override {
        stall_watch::start_stall_watch(app, runtime_.executor(), std::move(steps),
                                       [&runtime = runtime_] { return runtime.worker_samples(); });
    }

private:
    base::rt::Runtime& runtime_;
};

}  // namespace

std::shared_ptr<setup::services::Supervision> make_supervision(base::rt::Runtime& runtime) {
    return std::make_shared<ProgramSupervision>(runtime);
}

}  // namespace halvern::app::startup
