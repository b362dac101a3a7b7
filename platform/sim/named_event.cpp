#include <map>
#include <mutex>

#include "platform/named_event.hpp"

namespace halvern::platform {

struct SimNamedEvents::State {
    std::mutex mutex;
    std::map<std::string, bool, std::less<>> events;
    std::optional<std::string> create_error;
    std::optional<std::string> set_error;
    int set_calls = 0;
};

namespace {

class SimEvent final : public NamedEvent {
public:
    SimEvent(std::shared_ptr<SimNamedEvents::State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}
    std::expected<void, std::string> set(bool on) override {
        std::lock_guard lock(state_->mutex);
        ++state_->set_calls;
        if (state_->set_error) return std::unexpected(*state_->set_error);
        state_->events[name_] = on;
        return {};
    }

private:
    std::shared_ptr<SimNamedEvents::State> state_;
    std::string name_;
};

}  // namespace

SimNamedEvents::SimNamedEvents() : state(std::make_shared<State>()) {}

std::expected<CreatedEvent, std::string> SimNamedEvents::create(std::string_view name) {
    std::lock_guard lock(state->mutex);
    if (state->create_error) return std::unexpected(*state->create_error);
    bool existed = !state->events.try_emplace(std::string(name), false).second;
    return CreatedEvent{std::make_unique<SimEvent>(state, std::string(name)), existed};
}

std::expected<std::optional<bool>, std::string> SimNamedEvents::test(std::string_view name) {
    std::lock_guard lock(state->mutex);
    auto it = state->events.find(name);
    if (it == state->events.end()) return std::optional<bool>{};
    return std::optional<bool>(it->second);
}

void SimNamedEvents::fail_create(std::optional<std::string> error) {
    std::lock_guard lock(state->mutex);
    state->create_error = std::move(error);
}
void SimNamedEvents::fail_set(std::optional<std::string> error) {
    std::lock_guard lock(state->mutex);
    state->set_error = std::move(error);
}
void SimNamedEvents::make_existing(std::string name) {
    std::lock_guard lock(state->mutex);
    state->events[std::move(name)] = true;
}
int SimNamedEvents::set_calls() const {
    std::lock_guard lock(state->mutex);
    return state->set_calls;
}

}  // namespace halvern::platform
