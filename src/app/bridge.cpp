/*
 * Carries calls between the page script and the native side, and events back to the page. The
 * script posts {cmd, args} as JSON text and settles on the reply's "ok" or "err".
 * handle_bridge_message parses that text, checks it against builtin_grants, serves "dialog:open"
 * itself and passes other names to invoke_command; every path answers once through reply_text.
 * PageEvents posts event scripts to the main thread, where __emit queues payloads until the page
 * calls ready().
 */
#include "app/bridge.h"

#include "app/acl.h"
#include "app/commands.h"
#include "util/log.h"

namespace velmora::app {

// The script acts only in the top frame, only once, and only where the "velmora" message handler
// exists. The API object is frozen and defined non-writable and non-configurable, so page code
// cannot swap invoke or __emit.
std::string_view bridge_script() {
  // Calls travel as JSON text and come back as {"ok": value} or {"err": text},
  // so that the page always gets the error text itself.
  static constexpr std::string_view script = R"JS((() => {
  if (window.top !== window || window.__velmora) return;
  const mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!mh) return;
  const call = (cmd, args) =>
    Promise.resolve()
      .then(() => mh.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args })))
      .then(
        (wire) => {
          const r = JSON.parse(wire);
          if (Object.prototype.hasOwnProperty.call(r, 'err')) throw { __velmoraError: r.err };
          return r.ok === undefined ? null : r.ok;
        })
      .catch((e) => {
        if (e && Object.prototype.hasOwnProperty.call(e, '__velmoraError')) throw e.__velmoraError;
        throw String((e && e.message) || e);
      });
  const listeners = new Map();
  const queue = [];
  let ready = false;
  const deliver = (event, payload) => {
    for (const handler of [...(listeners.get(event) || [])]) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  };
  const api = {
    invoke: (cmd, args) => call(cmd, args),
    listen(event, handler) {
      const set = listeners.get(event) || new Set();
      listeners.set(event, set);
      const entry = (p) => handler(p);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    openDialog: (options) => call('dialog:open', options || {}),
    ready() {
      if (ready) return;
      ready = true;
      for (const [event, payload] of queue.splice(0)) deliver(event, payload);
    },
    __emit(event, payload) {
      if (ready) deliver(event, payload);
      else queue.push([event, payload]);
    },
  };
  Object.defineProperty(window, '__velmora', { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";
  return script;
}

namespace {

// Options the page does not give keep their defaults. When no folder is chosen the answer is null;
// otherwise it is the path as a JSON string.
void open_folder_dialog(const ShellRef& shell, const Json& args, Reply reply) {
  platform::FolderDialogOptions options;
  if (args.is_object()) {
    if (auto t = json_string(args, "title")) options.title = *t;
    if (auto d = json_string(args, "defaultPath")) options.default_path = *d;
  }
  shell->desktop->pick_folder(options, [reply = std::move(reply)](std::optional<std::string> chosen) {
    reply(chosen ? dump_compact(Json(*chosen)) : std::string("null"));
  });
}

}  // namespace

std::string reply_text(const Result<std::string>& answer) {
  // The answer is already compact JSON from the writer; only the error needs writing.
  if (answer) return "{\"ok\":" + *answer + "}";
  return dump_compact(Json{{"err", answer.error()}});
}

void handle_bridge_message(const ShellRef& shell, platform::BridgeMessage message) {
  Reply reply = [send = std::move(message.reply)](Result<std::string> answer) { send(reply_text(answer)); };
  auto parsed = parse_json(message.body);
  // A body that is not JSON, not an object, or lacks a string "cmd" is refused before any grant
  // check.
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    reply(fail("invalid bridge message"));
    return;
  }
  std::string command = (*parsed)["cmd"].get<std::string>();
  Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
  const Caller caller{message.window_label, message.window_label, message.local_page, message.page_url};
  // The grant check comes before dispatch, so a refused name gets the ACL text, never "not found".
  if (auto allowed = check_call(builtin_grants(), command, caller); !allowed) {
    reply(fail(allowed.error()));
    return;
  }
  if (command == "dialog:open") {
    open_folder_dialog(shell, args, std::move(reply));
    return;
  }
  // A facility name that passed the ACL but is not "dialog:open", and any unknown name of the
  // program's own, both end here.
  if (is_facility_command(command) || !invoke_command(shell, command, std::move(args), reply))
    reply(fail(fmt::format("Command {} not found", command)));
}

std::string event_script(std::string_view event, const OrderedJson& payload) {
  // Both parts are JSON-encoded, so the event name becomes a quoted JS string literal. The leading
  // guard makes the call do nothing in a document without the bridge.
  return "window.__velmora && window.__velmora.__emit(" + dump_compact(Json(std::string(event))) + "," +
         dump_compact(payload) + ")";
}

void PageEvents::emit(std::string_view event, const OrderedJson& payload) {
  auto desktop = desktop_.lock();
  if (!desktop) return;
  // The script is built before posting. The desktop is locked again inside the task because it may
  // be gone by the time the task runs; eval results are ignored.
  desktop->post([weak = desktop_, script = event_script(event, payload)] {
    auto d = weak.lock();
    if (!d) return;
    // Only the views made for the built-in page: a remote page can point its
    // window at the program's address, never become such a view.
    for (const auto& label : d->local_page_windows()) (void)d->eval_script(label, script);
  });
}

}  // namespace velmora::app
