// The launcher window on GTK 3 and WebKitGTK: window, web view, page serving and the glue
// between the page's bridge script and CommandBridge.
#include "shell/shell_app.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's "Status" macro would hide our result type.
#undef Status
#endif

#include "shell/bridge_script.h"
#include "shell/command_bridge.h"
#include "shell/page_uri.h"
#include "shell/progress_relay.h"
#include "shell/web_engine_environment.h"
#include "shell/window_icon.h"
#include "store/launcher_version.h"

namespace brackwen::shell {
namespace {

constexpr char kApplicationId[] = "com.tamberlinworks.brackwen.launcher";
constexpr char kProgramName[] = "brackwen-launcher";
constexpr char kProductName[] = "Brackwen Launcher";
constexpr char kWindowLabel[] = "main";
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 760;
constexpr int kMinimumWidth = 1024;
constexpr int kMinimumHeight = 650;
// The page's own ground colour, shown from the first frame on instead of a white one.
constexpr GdkRGBA kPageGround{6 / 255.0, 8 / 255.0, 7 / 255.0, 1.0};
constexpr char kWindowGroundCss[] = "window { background-color: #060807; }";
// How long a closed window waits for a command still running (a start's manifest fetch from a
// slow server, say) before the program ends anyway; well within the two seconds a player waits.
constexpr std::chrono::milliseconds kClosedWindowGrace{1500};

// Tells the page that the player asked to close the window while an install or repair runs.
constexpr char kCloseRequestScript[] = "window.dispatchEvent(new Event('brackwen:close-requested'));";

std::string display_error() {
  const char* name = gdk_get_display_arg_name();
  if (name == nullptr || *name == '\0') name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return "cannot open display: DISPLAY is not set";
  return std::string("cannot open display: ") + name;
}

GdkPixbuf* load_window_icon() {
  const std::string_view png = window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon != nullptr) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

// Runs a std::function handed through a C callback's user data exactly once.
using Task = std::function<void()>;

gboolean run_task_once(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<Task*>(data); }

class Shell;

// The window commands' view of the launcher window.
class GtkLauncherWindow final : public commands::LauncherWindow {
 public:
  explicit GtkLauncherWindow(Shell& shell) : shell_(shell) {}
  Status begin_move_drag() override;
  Status minimize() override;
  Status request_close() override;

 private:
  Shell& shell_;
};

class Shell final : public ShellSession {
 public:
  Shell(const ShellOptions& options, const commands::CommandTable& table)
      : options_(options), table_(table), window_commands_(*this) {}

  int run();

  // ShellSession
  void run_page_function(std::string body, std::function<void(Result<std::string>)> done) override;
  std::uint64_t native_window_id() override;
  void close() override;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void close_after_reply() { close_after_reply_ = true; }
  // Closes the window now, past the question the page asks while a job runs.
  void close_now();

 private:
  static void on_activate(GtkApplication* application, gpointer self);
  static void on_window_destroyed(GtkWidget* widget, gpointer self);
  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                                gpointer self);
  static void on_page_file_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);

  void build_window(GtkApplication* application);
  WebKitWebView* build_web_view();
  void deliver(const std::string& script, std::function<void()> delivered);
  void stop_with_error(std::string reason);
  void end_program(int status);

  const ShellOptions& options_;
  const commands::CommandTable& table_;
  GtkLauncherWindow window_commands_;
  std::unique_ptr<CommandBridge> bridge_;
  std::unique_ptr<PageProgressRelay> progress_;
  GtkApplication* application_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool page_loaded_ = false;
  bool close_after_reply_ = false;
  bool close_decided_ = false;
  int exit_status_ = 0;
  std::optional<std::string> fatal_error_;
  // WebKit may call back after this run has ended; callbacks hold a weak reference to this.
  std::shared_ptr<Shell*> alive_ = std::make_shared<Shell*>(this);
};

// Always queued, never run in place: g_main_context_invoke would run the task on the calling
// thread whenever the window's thread does not hold the context at that moment.
void post_to_ui(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, new Task(std::move(task)), delete_task);
}

int Shell::run() {
  CommandBridge::Hooks hooks;
  hooks.post_to_ui = post_to_ui;
  hooks.deliver = [this](const std::string& script, std::function<void()> delivered) {
    deliver(script, std::move(delivered));
  };
  hooks.end_program = [this](int status) { end_program(status); };
  bridge_ = std::make_unique<CommandBridge>(table_, window_commands_, std::move(hooks));
  progress_ = std::make_unique<PageProgressRelay>(
      post_to_ui, [this](const std::string& script) { deliver(script, [] {}); });
  job::set_progress_sink(progress_.get());

  // One launcher per session: a second start finds this one on the session bus, asks it to
  // present its window and ends. Without a session bus GLib runs every start on its own.
  application_ = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application_, "activate", G_CALLBACK(on_activate), this);
  char* no_arguments[] = {const_cast<char*>(kProgramName), nullptr};
  const int status = g_application_run(G_APPLICATION(application_), 1, no_arguments);

  // Replies and progress have nowhere to go now; a command that is writing files may still finish.
  job::set_progress_sink(nullptr);
  progress_->detach();
  if (!bridge_->shut_down_within(kClosedWindowGrace)) {
    // A command still waits on a slow server for the closed window: nobody sees its answer, and
    // what it writes is replaced whole, so the program ends now instead of living on hidden.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(fatal_error_ ? kShellFailureStatus : (status != 0 ? status : exit_status_));
  }
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(application_);
  application_ = nullptr;

  if (fatal_error_) {
    std::cerr << fatal_message(*fatal_error_) << std::endl;
    return kShellFailureStatus;
  }
  return status != 0 ? status : exit_status_;
}

void Shell::on_activate(GtkApplication* application, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->window_ == nullptr) shell->build_window(application);
  if (shell->window_ != nullptr) gtk_window_present(shell->window_);
}

void Shell::build_window(GtkApplication* application) {
  if (GdkPixbuf* icon = load_window_icon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  GtkWidget* widget = gtk_application_window_new(application);
  window_ = GTK_WINDOW(widget);
  gtk_widget_set_name(widget, kWindowLabel);
  gtk_window_set_role(window_, kWindowLabel);
  gtk_window_set_title(window_, kProductName);
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, TRUE);
  gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);
  GdkGeometry limits{};
  limits.min_width = kMinimumWidth;
  limits.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroyed), this);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), this);
  GtkCssProvider* ground = gtk_css_provider_new();
  gtk_css_provider_load_from_data(ground, kWindowGroundCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(ground),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(ground);

  view_ = build_web_view();
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, page_uri(options_.start_path).c_str());
  gtk_widget_show_all(widget);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

WebKitWebView* Shell::build_web_view() {
  // Ephemeral: the page keeps nothing on disk, and the launcher has no settings of its own.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_file_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string channel(kBridgeChannel);
  g_signal_connect(content, ("script-message-received::" + channel).c_str(), G_CALLBACK(on_script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, channel.c_str());
  const std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_user_agent_with_application_details(settings, "BrackwenLauncher",
                                                          std::string(store::LAUNCHER_VERSION).c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_web_view_set_background_color(view, &kPageGround);
  // Measured under Xvfb with bench/window-start: without compositing the launcher and its web
  // processes take about a third less memory and paint the page sooner, and the page's few
  // animations (progress fill, button hovers) repaint small areas that need no compositor.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  return view;
}

void Shell::on_window_destroyed(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->window_ = nullptr;
  shell->view_ = nullptr;
}

gboolean Shell::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (shell->close_decided_ || !shell->page_loaded_ || !shell->bridge_->game_job_running()) return FALSE;
  // Closing would leave the install running unseen until it ends: the page asks the player
  // first, and closes through close_launcher once the job is stopped.
  shell->deliver(kCloseRequestScript, [] {});
  return TRUE;
}

void Shell::close_now() {
  if (window_ == nullptr) return;
  close_decided_ = true;
  gtk_window_close(window_);
}

void Shell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  shell->bridge_->handle_message(text);
  g_free(text);
}

void Shell::on_page_file_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> path = page_path_from_uri(uri);
  std::optional<assets::PageFile> file;
  if (path && shell->options_.pages) file = shell->options_.pages(*path);
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page file at %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(file->bytes));
  const gsize size = bytes->size();
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), size,
                                            [](gpointer owner) { delete static_cast<std::string*>(owner); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // Module scripts and style sheets are only taken with their proper MIME types.
  const std::string mime(mime_type_of(file->content_type));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(file->content_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The window only ever shows our own page; links elsewhere are not followed in it. A
      // Ctrl-, Shift- or middle click asks for another window or tab, and there is none to give.
      const guint new_window_modifiers = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK | GDK_META_MASK;
      const bool asks_for_new_window =
          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          ((webkit_navigation_action_get_modifiers(action) & new_window_modifiers) != 0 ||
           webkit_navigation_action_get_mouse_button(action) == GDK_BUTTON_MIDDLE);
      if (uri != nullptr && page_path_from_uri(uri) && !asks_for_new_window) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Ctrl-click, middle click and window.open: the program has one window and opens no other.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    shell->bridge_->page_replaced();
  } else if (event == WEBKIT_LOAD_FINISHED && !shell->page_loaded_ && !shell->fatal_error_) {
    shell->page_loaded_ = true;
    if (shell->options_.on_page_loaded) shell->options_.on_page_loaded(*shell);
  }
}

gboolean Shell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // Without its page the frameless window would have no way to be closed.
  if (!shell->page_loaded_ && uri != nullptr && page_uri(shell->options_.start_path) == uri) {
    shell->stop_with_error(std::string("could not load the launcher page: ") + error->message);
  }
  return FALSE;
}

void Shell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                      gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (!shell->page_loaded_) {
    shell->stop_with_error(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                               ? "the web view's process ran out of memory"
                               : "the web view's process ended before the page was shown");
    return;
  }
  // A blank frameless window could not even be closed: show the page again, and stop if it
  // cannot be shown.
  shell->page_loaded_ = false;
  webkit_web_view_reload(view);
}

void Shell::deliver(const std::string& script, std::function<void()> delivered) {
  if (view_ == nullptr) {
    delivered();
    return;
  }
  struct Pending {
    std::weak_ptr<Shell*> shell;
    std::function<void()> delivered;
  };
  auto* pending = new Pending{alive_, std::move(delivered)};
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> call(static_cast<Pending*>(data));
        // The page may have gone meanwhile; the reply is then simply lost with it.
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          g_object_unref(value);
        }
        std::shared_ptr<Shell*> shell = call->shell.lock();
        if (!shell) return;
        call->delivered();
        Shell* self = *shell;
        if (self->close_after_reply_) {
          self->close_after_reply_ = false;
          self->close_now();
        }
      },
      pending);
}

void Shell::stop_with_error(std::string reason) {
  if (!fatal_error_) fatal_error_ = std::move(reason);
  if (application_ != nullptr) g_application_quit(G_APPLICATION(application_));
}

void Shell::end_program(int status) {
  exit_status_ = status;
  if (application_ != nullptr) g_application_quit(G_APPLICATION(application_));
}

void Shell::run_page_function(std::string body, std::function<void(Result<std::string>)> done) {
  if (view_ == nullptr) {
    done(fail("the launcher window is gone"));
    return;
  }
  auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> finish(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error != nullptr ? error->message : "the page function failed";
          if (error != nullptr) g_error_free(error);
          (*finish)(fail(std::move(message)));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*finish)(std::move(text));
      },
      callback);
}

std::uint64_t Shell::native_window_id() {
#ifdef GDK_WINDOWING_X11
  if (window_ != nullptr) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_window_get_xid(gdk_window);
  }
#endif
  return 0;
}

void Shell::close() { close_now(); }

// The window manager takes the button release that ends a move, so WebKit would go on believing
// the primary button is held: later presses on the page misbehave and later drags fail. Hand the
// web view the release it will never get.
void release_primary_button(WebKitWebView* view, GdkDevice* pointer, int root_x, int root_y, guint32 time) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
  if (target == nullptr) return;
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(target, &origin_x, &origin_y);
  GtkAllocation allocation;
  gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  release->button.window = GDK_WINDOW(g_object_ref(target));
  release->button.send_event = TRUE;
  release->button.time = time;
  release->button.x = root_x - origin_x - (gtk_widget_get_has_window(GTK_WIDGET(view)) ? 0 : allocation.x);
  release->button.y = root_y - origin_y - (gtk_widget_get_has_window(GTK_WIDGET(view)) ? 0 : allocation.y);
  release->button.x_root = root_x;
  release->button.y_root = root_y;
  release->button.state = GDK_BUTTON1_MASK;
  release->button.button = GDK_BUTTON_PRIMARY;
  gdk_event_set_device(release, pointer);
  gdk_event_set_source_device(release, pointer);
  gtk_widget_event(GTK_WIDGET(view), release);
  gdk_event_free(release);
}

Status GtkLauncherWindow::begin_move_drag() {
  GtkWindow* window = shell_.window();
  if (window == nullptr) return fail("the launcher window is gone");
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window == nullptr) return fail("the launcher window is not shown");
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return fail("there is no pointer device");

  GdkModifierType buttons = static_cast<GdkModifierType>(0);
  gdk_device_get_state(pointer, gdk_window, nullptr, &buttons);
  // A quick click can be over before its call arrives here; a move started now would stick the
  // window to the pointer until the next click.
  if ((buttons & GDK_BUTTON1_MASK) == 0) return {};

  int root_x = 0;
  int root_y = 0;
  gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
  const guint32 time = gtk_get_current_event_time();
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, root_x, root_y, time);
  if (WebKitWebView* view = shell_.view()) release_primary_button(view, pointer, root_x, root_y, time);
  return {};
}

Status GtkLauncherWindow::minimize() {
  GtkWindow* window = shell_.window();
  if (window == nullptr) return fail("the launcher window is gone");
  gtk_window_iconify(window);
  return {};
}

Status GtkLauncherWindow::request_close() {
  if (shell_.window() == nullptr) return fail("the launcher window is gone");
  // Closed once the reply is in the page, so the page's promise settles first.
  shell_.close_after_reply();
  return {};
}

}  // namespace

std::string fatal_message(std::string_view reason) {
  return "error while running Brackwen launcher: " + std::string(reason);
}

int run_shell(const ShellOptions& options, const commands::CommandTable& table) {
  if (g_get_prgname() == nullptr) g_set_prgname(kProgramName);
  static const bool named = (g_set_application_name(kProductName), true);
  (void)named;
  prepare_web_engine_environment();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << fatal_message(display_error()) << std::endl;
    return kShellFailureStatus;
  }
  Shell shell(options, table);
  return shell.run();
}

}  // namespace brackwen::shell
