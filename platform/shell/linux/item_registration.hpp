#pragma once
// Keeps the tray's StatusNotifierItem on the watcher's list.
//
// The indicator library registers its item through a proxy of the watcher
// that it makes when its watch sees the watcher's name, on the session
// connection that it asks for at the same moment. When the watch answers
// first (on a loaded machine it can), the library has no connection to
// make the proxy on, makes none and never registers: the item is on the
// bus but on no host until the watcher itself restarts. So the tray
// registers its item itself each time the watcher's name appears, once
// the item answers on the bus; registering an item the watcher already
// holds changes nothing.

#include <optional>
#include <string>
#include <string_view>

typedef struct _GAsyncResult GAsyncResult;
typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GObject GObject;

namespace halvern::platform::shell {

// The object path at which the indicator library exports the item of `id`:
// every character of the id that is not an ASCII letter or digit becomes '_'.
[[nodiscard]] std::string indicator_item_path(std::string_view id);

class ItemRegistration {
public:
    // Watches for the watcher on `bus` (a reference is kept) and registers
    // the item at `path`, the object that this connection exports, with
    // each watcher that appears. Runs on the thread-default main context.
    ItemRegistration(GDBusConnection* bus, std::string path);
    ~ItemRegistration();
    ItemRegistration(const ItemRegistration&) = delete;
    ItemRegistration& operator=(const ItemRegistration&) = delete;

    // Whether the watcher has a host that shows the items it lists, asked
    // of it now (waiting at most a quarter of a second); none when no
    // watcher runs. A watcher that does not answer counts as no host.
    [[nodiscard]] std::optional<bool> host_registered() const;

private:
    static void on_appeared(GDBusConnection*, const char*, const char*, void* self);
    static void on_vanished(GDBusConnection*, const char*, void* self);
    static void on_item_answer(GObject* source, GAsyncResult* result, void* self);
    static void on_registered(GObject* source, GAsyncResult* result, void* self);
    static int on_retry(void* self);
    void ask_item();
    void try_later();
    void stop();

    GDBusConnection* bus_;
    std::string path_;
    unsigned watch_ = 0;
    // The present watcher's attempt: cancelled when it vanishes, when the
    // next one appears and when the tray goes.
    GCancellable* attempt_ = nullptr;
    unsigned retry_ = 0;
    unsigned wait_ms_ = 0;
    int tries_ = 0;
};

}  // namespace halvern::platform::shell
