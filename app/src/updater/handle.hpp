#pragma once
// The window's way to the update loop: `UpdaterHandle`, the shell's managed
// state (command key `handle`) with this build's version, the one status
// record, the loop's request sender (none while updates are off) and why
// updates are off. Requests never wait: the channel is unbounded.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/src/updater/status.hpp"
#include "base/runtime/channel.hpp"

namespace halvern::app::updater {

namespace request {
struct Check {};
struct ApplyNow {};
struct AutoChanged {
    bool enabled = false;
};
}  // namespace request
using UpdateRequest = std::variant<request::Check, request::ApplyNow, request::AutoChanged>;

// "Check", "ApplyNow", "AutoChanged(true)".
[[nodiscard]] std::string request_text(const UpdateRequest& request);

struct UpdaterHandle {
    std::string version;
    std::shared_ptr<SharedUpdateStatus> status = std::make_shared<SharedUpdateStatus>();
    std::optional<base::rt::Sender<UpdateRequest>> requests;
    std::optional<Unavailable> unavailable;
};

// Nothing, or "updates are not available in this build" / "the updater has
// stopped".
[[nodiscard]] std::expected<void, std::string> send_update_request(const UpdaterHandle& handle, UpdateRequest request);

}  // namespace halvern::app::updater
