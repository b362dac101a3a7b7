// Notifications through libnotify, waiting for the daemon's answer.

#include <libnotify/notify.h>

#include <atomic>
#include <mutex>

#include "platform/shell/notifications.hpp"

namespace halvern::platform::shell {

namespace {

class LibnotifyNotifier final : public Notifier {
public:
    base::Result<void> show(const Notification& notification) override {
        std::call_once(init_, [this] { ready_ = notify_init("halvern_app"); });
        if (!ready_) return base::fail("the notification library did not start");
        NotifyNotification* n = notify_notification_new(notification.summary.c_str(), notification.body.c_str(), nullptr);
        if (!n) return base::fail("the notification was not made");
        if (notification.app_name) notify_notification_set_app_name(n, notification.app_name->c_str());
        if (notification.desktop_entry) {
            notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(notification.desktop_entry->c_str()));
        }
        if (notification.suppress_sound) notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
        notify_notification_set_timeout(n, NOTIFY_EXPIRES_DEFAULT);
        GError* error = nullptr;
        bool shown = false;
        {
            // libnotify makes its bus proxy on the first call without a lock
            // of its own: the calls wait for one another until it is there.
            std::unique_lock first(first_call_, std::defer_lock);
            if (!proxy_made_.load()) first.lock();
            shown = notify_notification_show(n, &error);
            proxy_made_.store(true);
        }
        std::string why = error && error->message ? error->message : "the daemon refused it";
        if (error) g_error_free(error);
        g_object_unref(n);
        if (!shown) return base::fail(why);
        return {};
    }

private:
    std::once_flag init_;
    bool ready_ = false;
    std::mutex first_call_;
    std::atomic<bool> proxy_made_{false};
};

}  // namespace

Notifier& desktop_notifier() {
    static auto* notifier = new LibnotifyNotifier();
    return *notifier;
}

}  // namespace halvern::platform::shell
