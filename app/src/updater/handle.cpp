#include "app/src/updater/handle.hpp"

#include "app/src/updater/log_target.hpp"
#include "base/log/log.hpp"

namespace halvern::app::updater {

std::string request_text(const UpdateRequest& request) {
    if (std::holds_alternative<request::Check>(request)) return "Check";
    if (std::holds_alternative<request::ApplyNow>(request)) return "ApplyNow";
    return std::get<request::AutoChanged>(request).enabled ? "AutoChanged(true)" : "AutoChanged(false)";
}

std::expected<void, std::string> send_update_request(const UpdaterHandle& handle, UpdateRequest request) {
    if (!handle.requests) {
        HLOG_DEBUG(kUpdaterTarget, "updates: request ignored, updates are off in this build",
                   {"request", request_text(request)}, {"unavailable", unavailable_text(handle.unavailable)});
        return std::unexpected(std::string("updates are not available in this build"));
    }
    auto text = request_text(request);
    auto sender = *handle.requests;
    if (!sender.try_send(std::move(request))) {
        HLOG_WARN(kUpdaterTarget, "updates: request not delivered, the loop has stopped", {"request", text});
        return std::unexpected(std::string("the updater has stopped"));
    }
    return {};
}

}  // namespace halvern::app::updater
