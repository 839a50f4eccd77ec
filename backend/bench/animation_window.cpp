// The window of the animation CPU benchmark (animation_floor.py): a transparent window of the
// pill window's size, with a web view painted in software as the program's is, showing one page
// given on the command line. "page ready" on standard output once the page has finished loading, and
// "title: ..." whenever the page sets its title (how a page reports what it checked).
// Runs until it is ended.
#include "bench_window.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: animation_window URI\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view = software_web_window(window, 96, 96, "page ready");
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                     std::printf("title: %s\n", webkit_web_view_get_title(view));
                     std::fflush(stdout);
                   }),
                   nullptr);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
