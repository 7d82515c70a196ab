// A stand-in for the real game: a small window that shows how the launcher started it.
// It proves the whole install-and-play path works without the real client.
#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPasswordFlag = "--brackwen-connect-password=";

// The server password is a secret: the window shows that one was passed, never its value.
std::string shown_argument(std::string_view argument) {
  if (argument.substr(0, kPasswordFlag.size()) == kPasswordFlag) {
    return std::string(kPasswordFlag) + "********";
  }
  return std::string(argument);
}

gboolean close_on_key(GtkWidget* window, GdkEventKey*, gpointer) {
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string description = "Started with " + std::to_string(argc - 1) + " arguments:\n\n";
  for (int i = 1; i < argc; ++i) description += shown_argument(argv[i]) + "\n";
  char* working_directory = g_get_current_dir();
  description += "\nWorking directory: ";
  description += working_directory;
  description += "\n\nPress any key to close.";
  g_free(working_directory);

  if (!gtk_init_check(&argc, &argv)) {
    // Without a display the demo still reports how it was started.
    g_print("%s\n", description.c_str());
    return 0;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Brackwen (demo)");
  gtk_window_set_default_size(GTK_WINDOW(window), 560, 360);
  GtkWidget* label = gtk_label_new(description.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), FALSE);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_widget_set_margin_start(label, 24);
  gtk_widget_set_margin_end(label, 24);
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "key-press-event", G_CALLBACK(close_on_key), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
