/*
 * Turns a setting's text into a timeout in seconds and wraps an exe swap so that its requests
 * carry that timeout. The range check is in the reader alone; the wrapper passes on whatever value
 * it was built with.
 */
#include "app/src/updater/start/watchdog_timeout_swap.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app/src/updater/launch/launch_record.hpp"

namespace halvern::app::updater {

namespace {

class WatchdogTimeoutSwap final : public setup::services::ExeSwap {
public:
    WatchdogTimeoutSwap(std::shared_ptr<setup::services::ExeSwap> inner, std::chrono::seconds timeout)
        : inner_(std::move(inner)), timeout_(timeout) {}

    setup::services::SwapOutcome swap_exe(setup::services::SwapRequest request) override {
        // Replaces the timeout the request came with; its other members go on unchanged.
        request.watchdog_timeout = timeout_;
        return inner_->swap_exe(std::move(request));
    }

private:
    std::shared_ptr<setup::services::ExeSwap> inner_;
    std::chrono::seconds timeout_;
};

}  // namespace

std::expected<std::chrono::seconds, std::string> read_watchdog_timeout(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that is not a digit, so "30s" parses 30 and is
    // refused by the end check. Empty text, a sign, a leading space or a number past 64 bits sets
    // ec.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(fmt::format("{:?} is not a number of seconds", text));
    }
    if (n < kWatchdogTimeoutMin || n > kWatchdogTimeoutMax) {
        return std::unexpected(fmt::format("{} s is outside {}..={} seconds", n, kWatchdogTimeoutMin, kWatchdogTimeoutMax));
    }
    return std::chrono::seconds(n);
}

std::shared_ptr<setup::services::ExeSwap> with_watchdog_timeout(std::shared_ptr<setup::services::ExeSwap> swap,
                                                                std::chrono::seconds timeout) {
    return std::make_shared<WatchdogTimeoutSwap>(std::move(swap), timeout);
}

}  // namespace halvern::app::updater
