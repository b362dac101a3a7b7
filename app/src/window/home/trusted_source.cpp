/*
 * Reads the view currently held by the managed feed; without a feed, or while it holds null,
 * callers share one default-constructed view.
 */
#include "app/src/window/home/trusted_source.hpp"

namespace halvern::app::home {

std::shared_ptr<const core::trusted::TrustedView> current_trusted_view(platform::shell::AppHandle& app) {
    if (auto feed = app.state<TrustedViewFeed>()) {
        if (auto view = feed->view.get()) return view;
    }
    static const auto unread = std::make_shared<const core::trusted::TrustedView>();
    return unread;
}

}  // namespace halvern::app::home
