#include "platform/shell/linux/item_registration.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "base/log/log.hpp"

namespace halvern::platform::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherObject = "/StatusNotifierWatcher";
constexpr std::string_view kTrayTarget = "halvern_app_lib::tray_theme";
// An item that does not answer yet is asked again after a wait that starts
// short (the library's connection is usually a moment behind) and doubles
// up to a bound; after the last try the watcher's next appearance starts
// over.
constexpr unsigned kFirstWaitMs = 50;
constexpr unsigned kLongestWaitMs = 2'000;
constexpr int kTries = 20;
// How long the close of a window waits for the watcher to say whether a
// host shows the icon.
constexpr int kHostAnswerMs = 250;

// Whether a call ended because its attempt was cancelled: the tray that
// made it may be gone, so its callback touches nothing.
bool attempt_cancelled(GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

std::string indicator_item_path(std::string_view id) {
    std::string path = "/org/ayatana/NotificationItem/";
    for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
    return path;
}

ItemRegistration::ItemRegistration(GDBusConnection* bus, std::string path)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), path_(std::move(path)) {
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                            on_vanished, this, nullptr);
}

ItemRegistration::~ItemRegistration() {
    stop();
    g_bus_unwatch_name(watch_);
    g_object_unref(bus_);
}

std::optional<bool> ItemRegistration::host_registered() const {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kWatcherName, kWatcherObject, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostAnswerMs, nullptr, &error);
    if (!reply) {
        const bool no_watcher = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        HLOG_DEBUG(kTrayTarget, no_watcher ? "tray icon: no StatusNotifier watcher runs"
                                           : "tray icon: the StatusNotifier watcher did not say whether a host runs",
                   {"error", std::string(error && error->message ? error->message : "no answer")});
        if (error) g_error_free(error);
        if (no_watcher) return std::nullopt;
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

void ItemRegistration::on_appeared(GDBusConnection*, const char*, const char*, void* self) {
    auto* me = static_cast<ItemRegistration*>(self);
    me->stop();
    me->attempt_ = g_cancellable_new();
    me->wait_ms_ = kFirstWaitMs;
    me->tries_ = 0;
    me->ask_item();
}

void ItemRegistration::on_vanished(GDBusConnection*, const char*, void* self) {
    static_cast<ItemRegistration*>(self)->stop();
}

// The item is asked for its id through the bus, as a host would: an answer
// means the library has exported it, so a host that reads it on hearing of
// the registration finds it.
void ItemRegistration::ask_item() {
    g_dbus_connection_call(bus_, g_dbus_connection_get_unique_name(bus_), path_.c_str(),
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, attempt_, on_item_answer, this);
}

void ItemRegistration::on_item_answer(GObject* source, GAsyncResult* result, void* self) {
    GError* error = nullptr;
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
        g_variant_unref(reply);
    }
    if (error) {
        const bool cancelled = attempt_cancelled(error);
        g_error_free(error);
        if (!cancelled) static_cast<ItemRegistration*>(self)->try_later();
        return;
    }
    auto* me = static_cast<ItemRegistration*>(self);
    g_dbus_connection_call(me->bus_, kWatcherName, kWatcherObject, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", me->path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, me->attempt_,
                           on_registered, me);
}

void ItemRegistration::on_registered(GObject* source, GAsyncResult* result, void* self) {
    GError* error = nullptr;
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
        g_variant_unref(reply);
    }
    if (attempt_cancelled(error)) {
        g_error_free(error);
        return;
    }
    auto* me = static_cast<ItemRegistration*>(self);
    if (error) {
        HLOG_DEBUG(kTrayTarget, "tray icon: the StatusNotifier watcher refused the item", {"item", me->path_},
                   {"error", std::string(error->message)});
        g_error_free(error);
        me->try_later();
        return;
    }
    HLOG_DEBUG(kTrayTarget, "tray icon: registered with the StatusNotifier watcher", {"item", me->path_});
}

void ItemRegistration::try_later() {
    if (++tries_ >= kTries) {
        HLOG_WARN(kTrayTarget, "tray icon: not registered with the StatusNotifier watcher", {"item", path_},
                  {"tries", tries_});
        return;
    }
    retry_ = g_timeout_add(wait_ms_, on_retry, this);
    wait_ms_ = std::min(wait_ms_ * 2, kLongestWaitMs);
}

int ItemRegistration::on_retry(void* self) {
    auto* me = static_cast<ItemRegistration*>(self);
    me->retry_ = 0;
    me->ask_item();
    return G_SOURCE_REMOVE;
}

void ItemRegistration::stop() {
    if (retry_ != 0) g_source_remove(retry_);
    retry_ = 0;
    if (attempt_) {
        g_cancellable_cancel(attempt_);
        g_object_unref(attempt_);
    }
    attempt_ = nullptr;
}

}  // namespace halvern::platform::shell
