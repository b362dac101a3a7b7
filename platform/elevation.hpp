#pragma once
// Starting a program with administrator rights behind the system's prompt.
// This machine has no such prompt: the simulation answers as
// HALVERN_SIM_ELEVATION says (`accept`, the default in development builds;
// `decline`, the owner's "no", ERROR_CANCELLED 1223; `fail`, the start
// failing; `no_process`, a start that gives no process). Accepted, it splits
// the command line again by Windows' rules and starts the program as the
// same user.

#include "platform/windows_command_line.hpp"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace halvern::platform {

// The started program: waited for up to a limit.
class ElevatedProcess {
public:
    virtual ~ElevatedProcess() = default;
    // The exit code; none when the limit passed first (it goes on running).
    [[nodiscard]] virtual std::expected<std::optional<std::uint32_t>, std::string> wait(base::Duration limit) = 0;
};

struct ElevationRefusal {
    bool cancelled = false;  // the owner declined the prompt
    std::string text;        // otherwise the system's text
};

class Elevation {
public:
    virtual ~Elevation() = default;
    // Asks and starts `exe` with the whole command line `parameters`; none
    // when the system started it but gave no process back.
    [[nodiscard]] virtual std::expected<std::unique_ptr<ElevatedProcess>, ElevationRefusal> start(
        const std::filesystem::path& exe, std::string_view parameters, std::optional<std::uintptr_t> owner_window) = 0;
};

enum class SimElevationAnswer { Accept, Decline, Fail, NoProcess };

// Reads HALVERN_SIM_ELEVATION ("accept", "decline", "fail", "no_process";
// unset: accept); an unknown word is none.
[[nodiscard]] std::optional<SimElevationAnswer> sim_elevation_answer(std::optional<std::string> word);
[[nodiscard]] std::shared_ptr<Elevation> sim_elevation(SimElevationAnswer answer);

}  // namespace halvern::platform
