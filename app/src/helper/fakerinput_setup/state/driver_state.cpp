#include "app/src/helper/fakerinput_setup/state/driver_state.hpp"

#include "base/poison_mutex.hpp"

namespace halvern::app::fakerinput_setup {

namespace {
// A reading that unwound while holding it leaves a whole value: the state
// is stored in one assignment, so the poison mark is not looked at.
base::PoisonMutex<std::optional<DriverState>>& last_state_cell() {
    static auto* cell = new base::PoisonMutex<std::optional<DriverState>>();
    return *cell;
}
}  // namespace

std::string_view driver_state_name(DriverState state) {
    switch (state) {
        case DriverState::NotInstalled: return "not_installed";
        case DriverState::Installed: return "installed";
        case DriverState::InstalledExternal: return "installed_external";
        case DriverState::Broken: return "broken";
    }
    return "not_installed";
}

bool device_answers(DriverState state) {
    return state == DriverState::Installed || state == DriverState::InstalledExternal;
}

std::optional<DriverState> last_driver_state() {
    auto held = last_state_cell().lock();
    return *held;
}

void note_driver_state(DriverState state, const std::function<void(std::optional<DriverState> from)>& on_change) {
    auto held = last_state_cell().lock();
    if (*held == state) return;
    if (on_change) on_change(*held);
    *held = state;
}

std::atomic<bool>& status_check_failed() {
    static std::atomic<bool> mark{false};
    return mark;
}

}  // namespace halvern::app::fakerinput_setup
