// The built-in page: the program's own scheme, the bridge with its replies,
// the navigation policy that keeps the main view on the program's origin, and
// its right-click menu.
#include "platform/linux/desktop_gtk_internal.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

namespace velmora::platform::gtk_desktop {

namespace {

// A bridge reply and the JavaScript context its value must be built in (the
// context the message arrived in). Both are held until the answer is sent,
// and released on the main thread whichever thread drops the last reference.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};
};

std::shared_ptr<PendingReply> hold_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* held = new PendingReply;
  held->reply = webkit_script_message_reply_ref(reply);
  held->context = JSC_CONTEXT(g_object_ref(context));
  return std::shared_ptr<PendingReply>(held, [](PendingReply* p) {
    auto release = +[](gpointer data) -> gboolean {
      auto* pending = static_cast<PendingReply*>(data);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
      delete pending;
      return G_SOURCE_REMOVE;
    };
    if (g_main_context_is_owner(g_main_context_default()))
      release(p);
    else
      g_idle_add(release, p);
  });
}

// Whether the built-in page's menu keeps a WebKit item: the editing items in
// a text field, copy of selected text; never the browser's (back, forward,
// stop, reload, links, images, the inspector).
bool page_menu_keeps(WebKitContextMenuAction action, bool editable) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return true;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return editable;
    default: return false;
  }
}

}  // namespace

void LinuxDesktop::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto fail_request = [request](GQuark domain, int code, const char* why) {
    GError* error = g_error_new_literal(domain, code, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  bool finished = false;
  guarded("page intégrée", [&] {
    auto* self = static_cast<LinuxDesktop*>(self_ptr);
    // Only the view made for the built-in page is served, and only at the program's origin.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WindowRec* owner = nullptr;
    for (auto& [label, rec] : self->windows_)
      if (rec->view == view) owner = rec.get();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!owner || !owner->options.local_page || !uri || !is_local_address(uri)) {
      finished = true;
      fail_request(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refusé");
      return;
    }
    std::optional<LocalResponse> answer;
    if (self->options_.serve_local) answer = self->options_.serve_local(webkit_uri_scheme_request_get_path(request));
    if (!answer) return;
    auto* holder = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
    gsize length = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, gint64(length));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (answer->content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
    soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    finished = true;
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  });
  if (!finished) fail_request(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
}

gboolean LinuxDesktop::on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  auto* self = rec->desktop;
  // The reply's value must be made in the context the message arrived in:
  // WebKit releases a value of another context with the wrong allocator.
  auto pending = hold_reply(reply, jsc_value_get_context(value));
  // Failures of this layer reject the page's call with a plain text.
  auto refuse = [pending](const char* text) {
    if (!pending->answered.exchange(true)) webkit_script_message_reply_return_error_message(pending->reply, text);
  };
  bool handed_over = false;
  guarded("pont", [&] {
    BridgeMessage message;
    message.window_label = rec->label;
    message.local_page = rec->options.local_page;
    message.page_url = rec->committed_url;
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      message.body = text;
      g_free(text);
    }
    // The reply may come from any thread and after the window is gone: it is
    // carried to the main thread and dropped when the view has closed.
    message.reply = [self, pending, alive = rec->alive](std::string text) {
      if (pending->answered.exchange(true)) return;
      self->post([pending, alive, text = std::move(text)] {
        if (!alive->load()) return;
        JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
      });
    };
    if (!self->bridge_handler_) return refuse("bridge unavailable");
    self->bridge_handler_(std::move(message));
    handed_over = true;
  });
  if (!handed_over) refuse("bridge failure");
  return TRUE;
}

gboolean LinuxDesktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer rec_ptr) {
  auto* rec = static_cast<WindowRec*>(rec_ptr);
  if (!rec->options.local_page) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  // The main view never leaves the program's origin and opens no window. A
  // link the user follows out of it goes to the link handler instead.
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool local = uri && is_local_address(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && local) return FALSE;
  webkit_policy_decision_ignore(decision);
  auto& handler = rec->desktop->link_handler_;
  if (uri && !local && handler && webkit_navigation_action_is_user_gesture(action))
    guarded("lien sortant", [&] { handler(uri); });
  return TRUE;
}

// The built-in page is the program's interface, not a web page: WebKit's
// menu keeps only what page_menu_keeps allows, and none is shown when
// nothing is left. Separators go where they would no longer separate.
gboolean LinuxDesktop::on_page_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                            WebKitHitTestResult* hit, gpointer) {
  return guarded("menu de la page", TRUE, [&] {
    const bool editable = webkit_hit_test_result_context_is_editable(hit);
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    bool separated = true;  // nothing kept yet, or a separator last
    WebKitContextMenuItem* last_separator = nullptr;
    for (GList* node = items; node; node = node->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(node->data);
      const bool separator = webkit_context_menu_item_is_separator(item);
      if (separator ? separated : !page_menu_keeps(webkit_context_menu_item_get_stock_action(item), editable)) {
        webkit_context_menu_remove(menu, item);
        continue;
      }
      separated = separator;
      last_separator = separator ? item : nullptr;
    }
    g_list_free(items);
    if (last_separator) webkit_context_menu_remove(menu, last_separator);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  });
}

}  // namespace velmora::platform::gtk_desktop
