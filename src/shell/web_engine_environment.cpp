#include "shell/web_engine_environment.h"

#include <optional>
#include <string>

#include <EGL/egl.h>
#include <glib.h>

namespace brackwen::shell {
namespace {

// The GL vendor library's list of drivers to load, instead of the ones the system registers.
constexpr char kGlVendorList[] = "__EGL_VENDOR_LIBRARY_FILENAMES";

// The web view runs without compositing: the web process paints into shared memory and this
// process only copies the pixels to the window, so it never draws with GL. The engine still
// opens a GL display here when its context is made, which loads the system's GL driver (with
// software rendering, about 20 MB of LLVM and a tenth of a second before the web process can
// start). The vendor library settles its drivers once per process: settling them now with an
// empty list leaves this process without one. The list is restored at once, so the web process,
// which needs GL to start, finds its driver as usual.
void keep_gl_driver_out_of_this_process() {
  std::optional<std::string> saved;
  if (const char* value = g_getenv(kGlVendorList)) saved = value;
  g_setenv(kGlVendorList, "", TRUE);
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (saved) {
    g_setenv(kGlVendorList, saved->c_str(), TRUE);
  } else {
    g_unsetenv(kGlVendorList);
  }
}

}  // namespace

void prepare_web_engine_environment() {
  // GTK would open GL to choose the window's X visual, loading the GL driver for a window that
  // never draws with it.
  g_setenv("GDK_GL", "disable", FALSE);
  // The page's script is small and runs on the player's clicks; without the JIT tiers the web
  // process keeps a few MB less and paints no later.
  g_setenv("JSC_useJIT", "0", FALSE);
  keep_gl_driver_out_of_this_process();
}

}  // namespace brackwen::shell
