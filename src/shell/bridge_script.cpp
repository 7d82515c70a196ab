#include "shell/bridge_script.h"

namespace brackwen::shell {

// A call travels as "<id>\n<name>". The argument object stays in the page: no command reads it,
// and leaving it out means no page value (cyclic, huge, not serialisable) can break a call.
// Replies come back through __SHELL_INTERNALS__.settle(id, ok, value).
std::string_view bridge_script() {
  return R"js((function () {
  'use strict';
  if (window.__SHELL_INTERNALS__) return;
  var pending = new Map();
  var nextId = 1;
  function invoke(name, args) {
    void args;
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        window.webkit.messageHandlers.brackwenShell.postMessage(id + '\n' + String(name));
      } catch (error) {
        pending.delete(id);
        reject(String(error && error.message ? error.message : error));
      }
    });
  }
  function settle(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }
  window.__SHELL_INTERNALS__ = { invoke: invoke, settle: settle };
  window.__SHELL__ = { core: { invoke: invoke }, ipc: { invoke: invoke } };
})();
)js";
}

}  // namespace brackwen::shell
