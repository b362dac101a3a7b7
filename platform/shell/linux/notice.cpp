#include "platform/notice.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace halvern::platform {

namespace {

class GtkNoticeSystem final : public NoticeSystem {
public:
    NoticeAnswer show_message_box(std::string_view caption, std::string_view text) override {
        if (!gtk_init_check(nullptr, nullptr)) return {0, "no display could be opened"};
        std::string body(text);
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK_CANCEL,
                                                   "%s", body.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        while (gtk_events_pending()) gtk_main_iteration();
        return {response == GTK_RESPONSE_OK ? kNoticeOk : kNoticeCancel, {}};
    }

    std::int64_t open_page(std::string_view url) override {
        GError* error = nullptr;
        gboolean ok = g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error);
        std::int64_t code = ok ? 42 : (error ? error->code : 0);
        if (error) g_error_free(error);
        return ok ? code : (code > 32 || code < 0 ? 0 : code);
    }
};

}  // namespace

NoticeSystem& linux_notice_system() {
    static auto* system = new GtkNoticeSystem();
    return *system;
}

}  // namespace halvern::platform
