#include "app/src/fakerinput_setup/driver_read/driver_read.hpp"

namespace halvern::app::fakerinput_setup {

namespace {
class NoDriverHere final : public FakerInputDriverReader {
public:
    FakerInputReading read_fakerinput_driver(std::string_view) override { return {}; }
};
}  // namespace

std::string_view driver_state_name(FakerInputState state) {
    switch (state) {
        case FakerInputState::NotInstalled: return "not_installed";
        case FakerInputState::Installed: return "installed";
        case FakerInputState::InstalledExternal: return "installed_external";
        case FakerInputState::Broken: return "broken";
    }
    return "not_installed";
}

FakerInputDriverReader& system_driver_reader() {
    static NoDriverHere reader;
    return reader;
}

}  // namespace halvern::app::fakerinput_setup
