#include "app/src/start/startup/updater_start.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/src/start/startup/log_target.hpp"
#include "app/src/updater/apply/swap.hpp"
#include "app/src/updater/start/recording_swap.hpp"
#include "app/src/updater/start/watchdog_timeout_swap.hpp"
#include "base/log/log.hpp"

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

}  // namespace

updater::UpdaterStart updater_start(const dev_settings::DevSettings& dev, base::rt::Runtime& runtime,
                                    std::shared_ptr<const core::entry::ServerEntry> entry) {
    updater::UpdaterStart start;
    start.executor = runtime.executor();
    start.blocking = &runtime.blocking();
    start.entry = std::move(entry);
    if (dev.update_key_file) {
        std::ifstream in(*dev.update_key_file);
        std::stringstream text;
        text << in.rdbuf();
        if (in) {
            start.test_key_text = text.str();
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
    return start;
}

}  // namespace halvern::app::startup
