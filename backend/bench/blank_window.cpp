// The reference for the program's start-up time: the least a WebKitGTK program does to show a
// page, in a window of the program's kind (340 by 600, transparent, undecorated, above the others,
// out of the taskbar, a web view without hardware acceleration), with the default web context
// and a blank page; "blank page ready" on standard output once the page has finished loading.
// Runs until it is ended.
#include "bench_window.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "blank window");
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  WebKitWebView* view = software_web_window(window, 340, 600, "blank page ready");
  webkit_web_view_load_uri(view, "about:blank");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
