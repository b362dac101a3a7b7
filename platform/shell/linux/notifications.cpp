// Notifications as the freedesktop.org Notify call on the session bus,
// made on the calling thread and waited for. The call goes to the daemon's
// well-known name each time, so that a daemon that restarted is reached
// again; a cached proxy would follow the name only where a main loop runs
// in the thread that made it, which the toast tasks' threads have not.

#include <gio/gio.h>

#include <string>

#include "platform/shell/notifications.hpp"

namespace halvern::platform::shell {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// How long a daemon may take to answer; one that does not is taken as refusing.
constexpr int kAnswerWaitMs = 25'000;

std::string message_of(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

class BusNotifier final : public Notifier {
public:
    base::Result<void> show(const Notification& notification) override {
        GError* error = nullptr;
        // The process's one session connection, shared and kept by GIO.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) return base::fail("no session bus: " + message_of(error, "not connected"));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (notification.desktop_entry) {
            g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                                  g_variant_new_string(notification.desktop_entry->c_str()));
        }
        if (notification.suppress_sound) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
        const std::string app = notification.app_name.value_or(g_get_prgname() ? g_get_prgname() : "halvern_app");
        GVariant* args = g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", notification.summary.c_str(),
                                       notification.body.c_str(), nullptr, &hints, -1);
        GVariant* reply = g_dbus_connection_call_sync(bus, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, kAnswerWaitMs, nullptr, &error);
        g_object_unref(bus);
        if (!reply) return base::fail(message_of(error, "the daemon refused it"));
        g_variant_unref(reply);
        return {};
    }
};

}  // namespace

Notifier& desktop_notifier() {
    static auto* notifier = new BusNotifier();
    return *notifier;
}

}  // namespace halvern::platform::shell
