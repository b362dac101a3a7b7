// The peer of the launch benchmark: the least GTK + WebKitGTK program that
// opens the same page in a window, printing "ready" once its loop runs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Halvern</title></head>"
    "<body style=\"font-family:sans-serif;background:#10141c;color:#e8ecf4;margin:40px\">"
    "<h1>Halvern</h1><p>The agent is running. Its window comes with the web interface.</p>"
    "<script>window.webkit&&window.webkit.messageHandlers.halvern.postMessage('1\\nmanaged_states\\n{}')</script>"
    "</body></html>";

gboolean ready(gpointer) {
    std::puts("ready");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "halvern://app/");
    gtk_widget_show_all(window);
    g_idle_add(ready, nullptr);
    gtk_main();
}
