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

std::expected<void, std::string> SimTaskScheduler::run_task(std::string_view name) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        ++run_calls_;
        hook = before_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    if (run_answer_ && definitions_.contains(name)) states_.insert_or_assign(std::string(name), TaskRunState::Running);
    return run_answer_;
}

std::expected<void, std::string> SimTaskScheduler::register_task(std::string_view name, const TaskDefinition& definition) {
    std::lock_guard lock(mutex_);
    if (!register_answer_) return register_answer_;
    definitions_.insert_or_assign(std::string(name), definition);
    auto it = states_.find(name);
    if (it == states_.end() || !it->second || *it->second == TaskRunState::NoTask) {
        states_.insert_or_assign(std::string(name), TaskRunState::NotRunning);
    }
    return {};
}

std::expected<bool, std::string> SimTaskScheduler::remove_task(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (remove_answer_) return *remove_answer_;
    auto it = states_.find(name);
    bool existed = it != states_.end() && it->second && *it->second != TaskRunState::NoTask;
    if (it != states_.end()) states_.erase(it);
    if (auto d = definitions_.find(name); d != definitions_.end()) definitions_.erase(d);
    return existed;
}

void SimTaskScheduler::set_register_answer(std::expected<void, std::string> answer) {
    std::lock_guard lock(mutex_);
    register_answer_ = std::move(answer);
}

void SimTaskScheduler::set_remove_answer(std::optional<std::expected<bool, std::string>> answer) {
    std::lock_guard lock(mutex_);
    remove_answer_ = std::move(answer);
}

std::optional<TaskDefinition> SimTaskScheduler::definition(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = definitions_.find(name);
    if (it == definitions_.end()) return std::nullopt;
    return it->second;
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
