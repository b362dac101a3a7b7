/*
 * Opens GTK's file chooser on the window thread and hands the outcome back to the thread that
 * asked. pick allocates an OpenDialog, keeps the future of its promise and posts show; GTK later
 * calls answered, which fulfils the promise and frees both chooser and OpenDialog. Once the post
 * has succeeded, pick must not touch the OpenDialog again. A shell whose form is not "gtk" gets a
 * scripted dialog instead.
 */
#include "platform/shell/file_dialog.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <future>

#include "platform/env.hpp"

namespace halvern::platform::shell {

namespace {

// One open dialog, owned by the window thread until it answers.
struct OpenDialog {
    std::promise<DialogOutcome> answer;
    GtkFileChooserNative* chooser = nullptr;
};

GtkWindow* owner_window(std::optional<std::uint64_t> xid) {
    if (!xid) return nullptr;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    // GDK finds the XID only among the windows it knows in this process; a foreign one gives null,
    // and the dialog then opens without a parent.
    GdkWindow* gdk = gdk_x11_window_lookup_for_display(display, static_cast<::Window>(*xid));
    if (!gdk) return nullptr;
    gpointer widget = nullptr;
    // GTK keeps the owning widget as the GdkWindow's user data. Climbing from it to the toplevel
    // finds the window even when the XID belongs to a child.
    gdk_window_get_user_data(gdk, &widget);
    if (!widget || !GTK_IS_WIDGET(widget)) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(widget));
    return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void answered(GtkNativeDialog* native, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    // Stays DialogClosed for every response but accept, such as cancel.
    DialogOutcome outcome = DialogClosed{};
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
        if (!name) {
            outcome = DialogFailed{"the chosen path: the choice is not a local file"};
        } else if (!g_utf8_validate(name, -1, nullptr)) {
            outcome = DialogFailed{"the chosen path: the name is not valid UTF-8"};
        } else {
            outcome = DialogChosen{name};
        }
        g_free(name);
    }
    open->answer.set_value(std::move(outcome));
    g_object_unref(open->chooser);
    delete open;
}

void show(OpenDialog* open, const LaunchExeDialogRequest& request) {
    open->chooser = gtk_file_chooser_native_new(request.title.c_str(), owner_window(request.owner),
                                                GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(open->chooser);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, kLaunchExePattern);
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    // A folder that is gone or not ours to read leaves the chooser in its own place.
    if (request.start_folder) (void)gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open->chooser), TRUE);
    g_signal_connect(open->chooser, "response", G_CALLBACK(answered), open);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->chooser));
}

class GtkDialog final : public FileDialog {
public:
    explicit GtkDialog(AppHandle& app) : app_(app) {}

    DialogOutcome pick(const LaunchExeDialogRequest& request) override {
        auto* open = new OpenDialog;
        // Taken before posting, because afterwards the window thread may already have answered and
        // deleted `open`.
        auto answer = open->answer.get_future();
        auto posted = app_.run_on_main_thread([open, request] { show(open, request); });
        if (!posted) {
            // Nothing was posted, so answered will never run and the OpenDialog has to be freed
            // here.
            delete open;
            return DialogFailed{fmt::format("the file dialog: {}", posted.error().display())};
        }
        return answer.get();
    }

private:
    AppHandle& app_;
};

}  // namespace

std::shared_ptr<FileDialog> gtk_file_dialog(AppHandle& app) { return std::make_shared<GtkDialog>(app); }

std::shared_ptr<FileDialog> shell_file_dialog(AppHandle& app) {
    if (app.form() == "gtk") return gtk_file_dialog(app);
    return std::make_shared<SimFileDialog>(system_environment().get("HALVERN_SIM_FILE_DIALOG").value_or("cancel"));
}

}  // namespace halvern::platform::shell
