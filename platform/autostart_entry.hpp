#pragma once
// The entry that starts the program when the owner logs in (Windows' Run
// value). Here it is an XDG autostart entry: "halvern.desktop" in the
// autostart folder of the user's configuration ($XDG_CONFIG_HOME, else
// ~/.config), whose command runs this program with `--autostart`. The
// scripted form keeps the entry in memory and fails as told.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace halvern::platform {

class AutostartEntry {
public:
    virtual ~AutostartEntry() = default;
    // Writes the entry for `program` (replacing one that is there).
    [[nodiscard]] virtual base::Result<void> write(const std::filesystem::path& program) = 0;
    // Removes it; false when there was none.
    [[nodiscard]] virtual base::Result<bool> remove() = 0;
};

// The entry's file, or why the configuration folder is not known.
[[nodiscard]] base::Result<std::filesystem::path> autostart_entry_file(const Environment& env = system_environment());
// The entry's text for `program`: the command quoted as desktop entries quote it.
[[nodiscard]] std::string autostart_entry_text(const std::filesystem::path& program);

[[nodiscard]] AutostartEntry& linux_autostart_entry();

class SimAutostartEntry final : public AutostartEntry {
public:
    base::Result<void> write(const std::filesystem::path& program) override;
    base::Result<bool> remove() override;

    std::optional<std::filesystem::path> written;  // the entry's program, while there is one
    std::optional<std::string> fail_with;          // the next call fails with it
};

}  // namespace halvern::platform
