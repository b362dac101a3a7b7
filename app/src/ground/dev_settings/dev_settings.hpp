#pragma once
// What a development build takes from its tests' environment, read in this
// one place: the stand-in backend's address and CA, the page's command
// socket, the test link shaper's socket and the updater's test key, routes
// and recording exe swap (the Telegram stand-in's bot and key follow the
// same rule where the attestation reads them). A release build uses none of
// them: it talks to its configured server, trusts only the system's roots,
// opens no command socket, puts no shaper under its sessions, runs no updater
// on a test key and checks attestations with the build's own keys; it only
// names the switches it ignores, once at start.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/state/config/build_info.hpp"
#include "platform/env.hpp"

namespace halvern::app::dev_settings {

inline constexpr const char* kBackendUrlVariable = "HALVERN_TEST_BACKEND_URL";
inline constexpr const char* kCaFileVariable = "HALVERN_TEST_CA_FILE";
inline constexpr const char* kCommandSocketVariable = "HALVERN_TEST_COMMAND_SOCKET";
inline constexpr const char* kLinkShaperVariable = "HALVERN_TEST_LINK_SHAPER";
inline constexpr const char* kUpdateKeyVariable = "HALVERN_TEST_UPDATE_KEY";
inline constexpr const char* kUpdateConnectToVariable = "HALVERN_TEST_UPDATE_CONNECT_TO";
inline constexpr const char* kExeSwapVariable = "HALVERN_TEST_EXE_SWAP";
inline constexpr const char* kWatchdogTimeoutVariable = "HALVERN_TEST_WATCHDOG_TIMEOUT";
inline constexpr const char* kUpdateCeilingVariable = "HALVERN_TEST_UPDATE_CEILING";

// Each member is set only in a development build whose environment names
// it with a value that is not empty.
struct DevSettings {
    // The signalling address for this run in place of the configured one.
    std::optional<std::string> backend_url;
    // The PEM file of the stand-in backend's CA, trusted besides the
    // system's roots by the signalling link and the start-failure report.
    std::optional<std::string> ca_file;
    // Where the page's commands are served to tests.
    std::optional<std::filesystem::path> command_socket;
    // Where the test link shaper under every session takes its profiles.
    std::optional<std::filesystem::path> link_shaper;
    // A key text file the updater takes in place of the build's key; with
    // it a development build runs its updater.
    std::optional<std::filesystem::path> update_key_file;
    // Connect-to entries ("host:443:127.0.0.1:port", separated by commas)
    // for the updater's exchanges.
    std::optional<std::string> update_connect_to;
    // The folder of the recording exe swap.
    std::optional<std::filesystem::path> exe_swap_dir;
    // The update watchdog's timeout in seconds in place of the 180 s, as
    // given (the updater's start reads it).
    std::optional<std::string> watchdog_timeout;
    // The most bytes a release may weigh in place of the 256 MiB, as given
    // (the updater's start reads it): a sanitised test program weighs more.
    std::optional<std::string> update_ceiling;
    // A release build's note: the tests' switches its environment sets,
    // which it ignores (their names, in the order above, the Telegram
    // stand-in's last).
    std::vector<std::string> ignored;
};

// Logs once, at warn, that a release build ignores `dev.ignored` (nothing
// when it is empty).
void report_ignored_test_switches(const DevSettings& dev);

[[nodiscard]] DevSettings read_dev_settings(const core::build_info::BuildInfo& build,
                                            const platform::Environment& env = platform::system_environment());

}  // namespace halvern::app::dev_settings
