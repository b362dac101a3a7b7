#include "platform/system_events.hpp"

namespace halvern::platform::system_events {

namespace {

class SimSource final : public EventSource {
public:
    explicit SimSource(std::shared_ptr<SimScript> script) : script_(std::move(script)) {}

    std::vector<SetupStep> set_up() override {
        std::vector<SetupStep> done;
        for (const auto& step : script_->steps) {
            done.push_back(step);
            if (step.required && step.error) break;
        }
        return done;
    }

    LoopEnd run(const Procedure& procedure) override {
        for (const auto& m : script_->messages) script_->results.push_back(procedure(m.message, m.wparam, m.lparam));
        return {script_->failure};
    }

    void quit() override {}

private:
    std::shared_ptr<SimScript> script_;
};

}  // namespace

std::unique_ptr<EventSource> open_sim_source(std::shared_ptr<SimScript> script) {
    return std::make_unique<SimSource>(std::move(script));
}

}  // namespace halvern::platform::system_events
