#pragma once
// A home of a test's own for the programs and children it starts: what the
// desktop libraries keep there (WebKit's caches and storage, dconf's and the
// accessibility bus's files, a window manager's log) goes with the test's
// temporary folder, never into the user's home.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

namespace halvern::app::testing {

// HOME, the XDG base folders and a runtime folder (the user's alone), all
// under `home`.
inline std::map<std::string, std::string> private_home_env(const std::filesystem::path& home) {
    const std::filesystem::path runtime = home / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(home.c_str(), 0700);
    ::chmod(runtime.c_str(), 0700);
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_RUNTIME_DIR", runtime.string()}};
}

}  // namespace halvern::app::testing
