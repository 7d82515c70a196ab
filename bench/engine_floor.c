/* The web engine's own start, as the yardstick for the launcher window's: a window of the
 * launcher's size and a web view with the launcher's settings that shows a one-line page (no
 * style sheet, script, font or picture to load; two gradients, so that the screen shows as many
 * colours as the launcher's page does once it is painted). bench/window-start builds and times it
 * beside the launcher, in the same rounds.
 *
 * The environment the launcher settles before GTK starts is settled the same way here: GTK opens
 * no GL context, the page's script runs without the JIT tiers, and this process settles the GL
 * vendor library with an empty driver list so that it loads no GL driver, while the web process
 * it starts finds its driver as usual. */
#include <EGL/egl.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html style=\"height:100%;background:"
    "linear-gradient(90deg,rgba(224,182,92,.6),rgba(6,8,7,.6)),"
    "linear-gradient(180deg,#060807,#547842)\"><body></body></html>";

static void keep_gl_driver_out_of_this_process(void) {
  const char* name = "__EGL_VENDOR_LIBRARY_FILENAMES";
  char* saved = getenv(name) ? g_strdup(getenv(name)) : NULL;
  setenv(name, "", 1);
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (saved) {
    setenv(name, saved, 1);
    g_free(saved);
  } else {
    unsetenv(name);
  }
}

int main(int argc, char** argv) {
  setenv("GDK_GL", "disable", 0);
  setenv("JSC_useJIT", "0", 0);
  keep_gl_driver_out_of_this_process();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 760);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_object_unref(context);
  const GdkRGBA ground = {6 / 255.0, 8 / 255.0, 7 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &ground);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
