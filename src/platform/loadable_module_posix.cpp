#include "platform/loadable_module.h"

#include <dlfcn.h>

#include <string>

namespace brackwen::platform {

Result<void*> load_module_function(const std::filesystem::path& path, const char* name) {
  // Every symbol resolved now: a module that cannot run should fail here, with its reason, and not
  // halfway through the window's start.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail(std::string(::dlerror()));
  void* function = ::dlsym(module, name);
  if (function == nullptr) return fail(path.string() + ": no function " + name);
  return function;
}

}  // namespace brackwen::platform
