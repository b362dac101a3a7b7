#include "app/src/start/startup/updater_start.hpp"

#include <charconv>
#include <expected>

#include <fmt/format.h>

#include "app/src/start/startup/log_target.hpp"
#include "app/src/updater/apply/swap.hpp"
#include "app/src/updater/start/recording_swap.hpp"
#include "app/src/updater/start/watchdog_timeout_swap.hpp"
#include "base/log/log.hpp"
#include "platform/files.hpp"

namespace halvern::app::startup {

namespace {

std::vector<std::string> split_entries(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\n' || c == '\t') {
            if (!item.empty()) out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return out;
}

// A ceiling of at least the fixed one: the switch is there to let a
// heavier test program through, never to refuse what a release may weigh.
std::expected<std::uint64_t, std::string> read_update_ceiling(const std::string& text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(fmt::format("{:?} is not a number of bytes", text));
    }
    const std::uint64_t fixed = updater::fetch::fixed_fetch_settings().ceiling;
    if (n < fixed) return std::unexpected(fmt::format("{} bytes is below the fixed ceiling of {}", n, fixed));
    return n;
}

}  // namespace

updater::UpdaterStart updater_start(const dev_settings::DevSettings& dev, base::rt::Runtime& runtime,
                                    std::shared_ptr<const core::entry::ServerEntry> entry) {
    updater::UpdaterStart start;
    start.executor = runtime.executor();
    start.blocking = &runtime.blocking();
    start.entry = std::move(entry);
    if (dev.update_key_file) {
        if (auto text = platform::real_files().read(*dev.update_key_file)) {
            start.test_key_text = std::move(*text);
            HLOG_INFO(kTarget, "updates: this development run checks with the key of HALVERN_TEST_UPDATE_KEY",
                      {"file", dev.update_key_file->string()});
        } else {
            HLOG_WARN(kTarget, "updates: HALVERN_TEST_UPDATE_KEY not read; the build's key is used",
                      {"file", dev.update_key_file->string()});
        }
    }
    if (dev.update_connect_to) start.transport.connect_to = split_entries(*dev.update_connect_to);
    if (dev.ca_file) start.transport.extra_ca_file = *dev.ca_file;
    start.swap = dev.exe_swap_dir ? updater::recording_exe_swap(*dev.exe_swap_dir) : updater::real_exe_swap();
    if (dev.watchdog_timeout) {
        if (auto timeout = updater::read_watchdog_timeout(*dev.watchdog_timeout)) {
            start.swap = updater::with_watchdog_timeout(std::move(start.swap), *timeout);
            HLOG_INFO(kTarget, "updates: this development run's watchdog judges a new version within "
                               "HALVERN_TEST_WATCHDOG_TIMEOUT", {"timeout_s", timeout->count()});
        } else {
            HLOG_WARN(kTarget, fmt::format("updates: HALVERN_TEST_WATCHDOG_TIMEOUT ignored: {}", timeout.error()));
        }
    }
    if (dev.update_ceiling) {
        if (auto ceiling = read_update_ceiling(*dev.update_ceiling)) {
            start.test_ceiling = *ceiling;
            HLOG_INFO(kTarget, "updates: this development run lets a release weigh up to HALVERN_TEST_UPDATE_CEILING",
                      {"ceiling", *ceiling});
        } else {
            HLOG_WARN(kTarget, fmt::format("updates: HALVERN_TEST_UPDATE_CEILING ignored: {}", ceiling.error()));
        }
    }
    return start;
}

}  // namespace halvern::app::startup
