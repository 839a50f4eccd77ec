#pragma once
// The window both window benchmarks show: undecorated and transparent, with a web view painted in
// software and a clear background, as the program's own window is. Prints `ready_line` on standard
// output once a page has finished loading; closing the window ends the main loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

inline WebKitWebView* software_web_window(GtkWidget* window, int width, int height, const char* ready_line) {
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer line) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::puts(static_cast<const char*>(line));
                     std::fflush(stdout);
                   }),
                   const_cast<char*>(ready_line));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return WEBKIT_WEB_VIEW(view);
}
