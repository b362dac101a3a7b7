#pragma once
// The updater's set-up at start: whether updates are on in this process
// (not in a development build without a test key, not with a version that
// is not SemVer, without an updates folder, without a usable key or
// without an exe swap to install with), the handle the commands find, the
// status shown until the first check (from check.json), and the update
// loop spawned with its first check 5 to 15 s ahead. It never fails: a
// problem turns updates off with one log line.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/updater/fetch/settings.hpp"
#include "app/src/updater/handle.hpp"
#include "app/src/updater/services/updater.hpp"
#include "base/random.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"
#include "core/state/config/server_entry.hpp"
#include "i18n/native_texts.hpp"
#include "platform/env.hpp"

namespace halvern::base::rt {
class BlockingPool;
}

namespace halvern::app::updater {

inline constexpr const char* kEndpointVariable = "HALVERN_UPDATE_ENDPOINT";

struct UpdaterStart {
    base::rt::Executor executor;
    base::rt::BlockingPool* blocking = nullptr;
    base::rt::Timers* timers = &base::rt::system_timers();
    base::RandomSource* random = &base::system_random();
    const platform::Environment* env = &platform::system_environment();
    std::shared_ptr<const core::entry::ServerEntry> entry;
    // Nothing can install without one: updates stay off.
    std::shared_ptr<setup::services::ExeSwap> swap;
    // The key text in place of the build's (a development run's test key).
    std::optional<std::string> test_key_text;
    // The owner's language, for the update toasts.
    i18n::Locale locale = i18n::Locale::Ru;
    // This executable's path; none: the running program's.
    std::function<base::Result<std::filesystem::path>()> own_exe;
    // What a development run adds to the updater's exchanges.
    fetch::TestTransport transport;
    // The most bytes a release may weigh, in place of the fixed ceiling (a
    // development run's).
    std::optional<std::uint64_t> test_ceiling;
};

// The manifest address: the default unless HALVERN_UPDATE_ENDPOINT holds
// one of the service's that passes the rules (logged either way).
[[nodiscard]] std::string manifest_address(const platform::Environment& env);

// Whether the executable lies inside the updates folder (path components,
// lower-cased).
[[nodiscard]] bool runs_from_updates_folder(const std::filesystem::path& exe, const std::filesystem::path& updates);

// 5 + (a 128-bit random value mod 11).
[[nodiscard]] std::uint64_t first_check_delay_s(base::RandomSource& random);

// "Halvern/{version} ({channel})", with "; test-key" for a test-signed build.
[[nodiscard]] std::string update_user_agent(const core::build_info::BuildInfo& build);

[[nodiscard]] std::shared_ptr<UpdaterHandle> start_updater(platform::shell::AppHandle* app,
                                                           std::shared_ptr<core::agent::AgentControl> control,
                                                           const core::build_info::BuildInfo& build,
                                                           const LaunchMode& launch, UpdaterStart start);

// The set-up hook's updater over `start` (its executor, pool and swap).
[[nodiscard]] std::shared_ptr<setup::services::Updater> program_updater(UpdaterStart start);

}  // namespace halvern::app::updater
