#pragma once
// The driver's state as a report reads it, without sending any input: one
// of the four states, and the Windows Installer product of the driver when
// one is registered. No driver can be installed on this machine: the one
// reader here answers not_installed with no product.

#include <optional>
#include <string>
#include <string_view>

#include "app/src/game_only/game_picker.hpp"

namespace halvern::app::fakerinput_setup {

using FakerInputState = game_only::FakerInputState;

struct FakerInputProduct {
    std::string code;
    std::optional<std::string> version;
};

struct FakerInputReading {
    FakerInputState state = FakerInputState::NotInstalled;
    std::optional<FakerInputProduct> product;
};

// "not_installed", "installed", "installed_external", "broken".
[[nodiscard]] std::string_view driver_state_name(FakerInputState state);

class FakerInputDriverReader {
public:
    virtual ~FakerInputDriverReader() = default;
    // `context` names the caller in the reader's lines ("report").
    [[nodiscard]] virtual FakerInputReading read_fakerinput_driver(std::string_view context) = 0;
};

// The reader of this machine.
[[nodiscard]] FakerInputDriverReader& system_driver_reader();

}  // namespace halvern::app::fakerinput_setup
