#include "platform/task_scheduler.hpp"

namespace halvern::platform {

std::expected<TaskRunState, std::string> SimTaskScheduler::task_state(std::string_view name) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++state_calls_;
        hook = before_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    auto it = states_.find(name);
    return it == states_.end() ? std::expected<TaskRunState, std::string>(TaskRunState::NoTask) : it->second;
}

std::expected<void, std::string> SimTaskScheduler::run_task(std::string_view) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++run_calls_;
        hook = before_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    return run_answer_;
}

void SimTaskScheduler::set_state(std::string name, std::expected<TaskRunState, std::string> state) {
    std::lock_guard lock(mutex_);
    states_.insert_or_assign(std::move(name), std::move(state));
}

void SimTaskScheduler::set_run_answer(std::expected<void, std::string> answer) {
    std::lock_guard lock(mutex_);
    run_answer_ = std::move(answer);
}

void SimTaskScheduler::set_before_answer(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    before_ = std::move(hook);
}

int SimTaskScheduler::state_calls() const {
    std::lock_guard lock(mutex_);
    return state_calls_;
}

int SimTaskScheduler::run_calls() const {
    std::lock_guard lock(mutex_);
    return run_calls_;
}

}  // namespace halvern::platform
