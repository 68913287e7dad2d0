#include "platform/linux/gui/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <boost/json/object.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "platform/embedded_pages.hpp"
#include "util/strict_json.hpp"

namespace zelbra::platform {
namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::shell";
constexpr const char* kAppScheme = "zelbra-app";
constexpr const char* kHandlerName = "zelbra";
// The bridge tells the native side through this handler which events the page listens
// for; events wait for their listener (see WebWindow::deliver_when_listening).
constexpr const char* kListeningHandlerName = "zelbra_listening";
// Events held for a page that never listens to them are not kept for ever.
constexpr std::size_t kMaxHeldEvents = 64;
// What each web process and the network process should stay under (see app_web_context).
constexpr guint kWebMemoryLimitMb = 128;

// The pages' only door to the native side. Runs before any page script in the top
// frame; the page wraps it in its bridge module.
constexpr const char* kBridgeScript = R"JS(
(() => {
  if (window.__ZELBRA__) return;
  const port = window.webkit.messageHandlers.zelbra;
  const listening = window.webkit.messageHandlers.zelbra_listening;
  const listeners = new Map();
  const asText = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));
  const invoke = (command, args) =>
    port.postMessage(JSON.stringify({ command, args: args === undefined ? {} : args })).then(
      (raw) => {
        const answer = JSON.parse(raw);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (e) => { throw asText(e); });
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (e) => handler(e);
    listeners.get(event).add(entry);
    // Events sent before this moment were held back by the app: now they can come.
    try { listening.postMessage(String(event)); } catch (e) { console.error(e); }
    return () => listeners.get(event).delete(entry);
  };
  const dispatch = (event, payload) => {
    for (const handler of [...(listeners.get(event) || [])]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__ZELBRA__', {
    value: Object.freeze({ invoke, listen, __dispatch: dispatch }),
    writable: false, configurable: false,
  });
})();
)JS";

// Served with every embedded page (page_content_security_policy). The scheme is
// registered once per process, so the first shell's policy is the one served.
std::string& served_policy() {
  static std::string policy;
  return policy;
}

bool starts_with_any(std::string_view uri, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (uri.size() >= prefix.size() && g_ascii_strncasecmp(uri.data(), prefix.data(), prefix.size()) == 0) {
      return true;
    }
  }
  return false;
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const auto page = find_embedded_page(path);
  if (!page) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %.*s",
                                static_cast<int>(path.size()), path.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The data is static, so the stream needs no free function.
  GInputStream* stream = g_memory_input_stream_new_from_data(page->data(), static_cast<gssize>(page->size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->size()));
  const std::string mime(mime_type_for(path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // Custom headers replace the response's own, so the type must be among them too
  // (WebKit refuses a style sheet without it).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", served_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The one web context of the app: every window's view shares it (and with it the
// network process and the app scheme). Sized for a few small local pages: no page or
// resource caches worth keeping, and memory given back early.
WebKitWebContext* app_web_context(const std::string& policy) {
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  served_policy() = policy;
  // Percentages of the limit at which a process drops its caches (conservative) and
  // also runs a full garbage collection (strict); no kill threshold.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  // Strict first: each setter insists that conservative < strict, and the default
  // strict threshold (0.5) would refuse a conservative one of 0.5.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // the network process
  context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  return context;
}

// The pages draw text, a few images and CSS: everything else WebKit can do stays off,
// so none of it is loaded or kept.
void configure_web_settings(WebKitSettings* settings) {
#ifdef ZELBRA_DEV_PAGES
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A few small pages draw fine in software; compositing through OpenGL keeps GL
  // buffers and contexts in this process and the web process.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
}

// How XInput2 names the devices XTest events come from: the controller's input is
// synthesised through them (so are xdotool's clicks).
bool is_injected_device(GdkDevice* device) {
  if (!device) return false;
  const char* name = gdk_device_get_name(device);
  if (!name) return false;
  const std::string_view text(name);
  return text == "Virtual core XTEST pointer" || text == "Virtual core XTEST keyboard";
}

// The input that acts on a page. Pointer motion and crossing only move the hover.
bool is_acting_input(GdkEventType type) {
  switch (type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
      return true;
    default:
      return false;
  }
}

// EWMH struts: the strip at the top of `area`'s monitor, `height` tall, is reserved,
// so the window manager keeps maximised windows and other programs' bars below it.
// The values are in root-window coordinates.
void reserve_top_strip(GtkWidget* widget, GdkRectangle area, int height) {
  GdkWindow* window = gtk_widget_get_window(widget);
  // By type name: gdkx.h would bring Xlib's macros into this file.
  if (!window || std::string_view(G_OBJECT_TYPE_NAME(window)) != "GdkX11Window") return;
  const int scale = gtk_widget_get_scale_factor(widget);
  // left, right, top, bottom, left_start_y, left_end_y, right_start_y, right_end_y,
  // top_start_x, top_end_x, bottom_start_x, bottom_end_x. Format 32 takes longs.
  long strut[12] = {};
  strut[2] = static_cast<long>(area.y + height) * scale;
  strut[8] = static_cast<long>(area.x) * scale;
  strut[9] = static_cast<long>(area.x + area.width) * scale - 1;
  const GdkAtom cardinal = gdk_atom_intern_static_string("CARDINAL");
  gdk_property_change(window, gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"), cardinal, 32,
                      GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(strut), 12);
  // Window managers that predate the partial form read the first four.
  gdk_property_change(window, gdk_atom_intern_static_string("_NET_WM_STRUT"), cardinal, 32,
                      GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(strut), 4);
}

std::string reply_text(const CommandResult& result) {
  boost::json::object answer;
  if (result) {
    answer["ok"] = true;
    answer["value"] = result.value();
  } else {
    answer["ok"] = false;
    answer["error"] = result.error();
  }
  return json::serialize(answer);
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto authority_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  std::string origin(url.substr(0, authority_end));
  for (std::size_t i = 0; i < scheme_end; ++i) origin[i] = g_ascii_tolower(origin[i]);
  return origin;
}

PageSource page_source() {
#ifdef ZELBRA_DEV_PAGES
  return PageSource{"http://127.0.0.1:1420/", "http://127.0.0.1:1420"};
#else
  return PageSource{"zelbra-app://app/", "zelbra-app://app"};
#endif
}

// One toplevel window showing one page, with its own content manager so every
// bridge message is known to come from this window's label.
class WebWindow {
 public:
  WebWindow(GtkShell& shell, const WindowOptions& options)
      : shell_(shell), label_(options.label), local_input_only_(options.local_input_only) {
    WebKitWebContext* context = app_web_context(shell.content_security_policy());
    manager_ = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, script);
    webkit_user_script_unref(script);
    g_signal_connect(manager_, "script-message-with-reply-received::zelbra", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandlerName, nullptr);
    g_signal_connect(manager_, "script-message-received::zelbra_listening", G_CALLBACK(on_listening), this);
    webkit_user_content_manager_register_script_message_handler(manager_, kListeningHandlerName);

    // A view related to an open one shares its web process: the consent window and
    // the top bar cost no second copy of the engine while the main window is open.
    WebKitWebView* related = open_views().empty() ? nullptr : open_views().front();
    // A related view takes its context from the other view: WebKit refuses both at once.
    view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "user-content-manager", manager_, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", manager_, nullptr));
    open_views().push_back(view_);
    configure_web_settings(webkit_web_view_get_settings(view_));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    // The consent page closes its own window (window.close()) when its countdown ends
    // or the student refuses. The main window is only closed by the student.
    if (options.label != "main") g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options.title.c_str());
    int width = options.width;
    std::optional<WindowOptions::Position> position = options.position;
    if (options.top_bar) {
      // Across the top of the primary monitor's work area (else the first monitor's),
      // below any panel.
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
      if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
      GdkRectangle area{0, 0, 1920, 1080};
      if (monitor) gdk_monitor_get_workarea(monitor, &area);
      width = area.width;
      position = WindowOptions::Position{area.x, area.y};
      // A dock: no task-bar entry, kept above, and with struts (set once the X window
      // exists) it reserves its strip, so it covers no other program's title bar.
      gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DOCK);
      strut_area_ = area;
      strut_height_ = options.height;
      g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
    }
    gtk_window_set_default_size(window_, width, options.height);
    if (!options.resizable) {
      // A fixed-size window's content area is exactly the size asked for.
      gtk_widget_set_size_request(GTK_WIDGET(view_), width, options.height);
    }
    if (options.min_width > 0 || options.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = options.min_width;
      geometry.min_height = options.min_height;
      gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(window_, options.resizable);
    gtk_window_set_keep_above(window_, options.always_on_top);
    gtk_window_set_decorated(window_, options.decorated);
    gtk_window_set_accept_focus(window_, options.focus);
    gtk_window_set_focus_on_map(window_, options.focus_on_map);
    gtk_window_set_skip_taskbar_hint(window_, options.skip_taskbar);
    gtk_window_set_skip_pager_hint(window_, options.skip_taskbar);
    if (position) gtk_window_move(window_, position->x, position->y);
    gtk_window_set_role(window_, options.label.c_str());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    if (local_input_only_) {
      // Pointer, scroll and touch events go to the view's own window first, keys to
      // the toplevel: both are watched, ahead of their default handlers.
      g_signal_connect(view_, "event", G_CALLBACK(on_any_event), this);
      g_signal_connect(window_, "event", G_CALLBACK(on_any_event), this);
    }
    if (!options.focus) {
      // A window that does not take the focus by itself still does when clicked.
      g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
      g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    }
    if (shell_.application()) gtk_window_set_application(window_, shell_.application());

    const std::string url = shell_.pages().base_url + options.page;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (options.focus) {
      gtk_widget_grab_focus(GTK_WIDGET(view_));
      gtk_window_present(window_);
    }
  }

  ~WebWindow() {
    forget_view();
    if (window_) {
      // The view may still signal while it is torn down; nothing may reach this object.
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
    g_signal_handlers_disconnect_by_data(manager_, this);
    g_object_unref(manager_);
  }

  bool alive() const { return window_ != nullptr; }

  void present() {
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  void deliver(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // An event dispatched before the page's script has registered its listener is lost
  // in the page, and the end of the load says nothing about that script: it may still
  // be on its way (its own request, a web process still starting). So each event waits
  // until the current document's bridge says the page listens to it.
  void deliver_when_listening(const std::string& event, std::string script) {
    if (listening_.contains(event)) {
      deliver(script);
      return;
    }
    if (held_.size() >= kMaxHeldEvents) held_.erase(held_.begin());
    held_.push_back(Held{event, std::move(script)});
  }

  // The document now listens to `event`: what waited for it goes, in the order sent.
  void on_page_listens(const std::string& event) {
    if (!listening_.insert(event).second) return;
    std::vector<Held> waiting;
    std::erase_if(held_, [&](Held& held) {
      if (held.event != event) return false;
      waiting.push_back(std::move(held));
      return true;
    });
    for (const auto& held : waiting) deliver(held.script);
  }

  void mark_closing() { closing_ = true; }

 private:
  struct Held {
    std::string event;
    std::string script;
  };

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // A new document has no listeners yet, whatever the last one had.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) self->listening_.clear();
  }

  static void on_listening(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Only the app's own pages speak for this window.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (!uri || origin_of(uri) != self->shell_.pages().origin) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    std::string event(raw ? raw : "");
    g_free(raw);
    if (event.empty() || event.size() > 100) return;
    self->on_page_listens(event);
  }

  static void on_realize(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    reserve_top_strip(widget, self->strut_area_, self->strut_height_);
  }

  static gboolean on_any_event(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (!self->shell_.remote_control_active() || !is_acting_input(gdk_event_get_event_type(event))) return FALSE;
    if (!is_injected_device(gdk_event_get_source_device(event))) return FALSE;
    // Nothing of the event itself is logged: keys may be typed text.
    log::debug(kTarget, "injected input dropped", {log::field("window", self->label_)});
    return TRUE;
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    self->closing_ = true;  // the page's own close
    // Destroying runs on_destroy, which lets the shell drop this window.
    if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (!gtk_window_get_accept_focus(self->window_)) {
      gtk_window_set_accept_focus(self->window_, TRUE);
      gtk_window_present_with_time(self->window_, event->time);
    }
    return FALSE;  // the page still gets the click
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    gtk_window_set_accept_focus(self->window_, FALSE);
    return FALSE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    JSCContext* context = jsc_value_get_context(value);
    // Replies may come later from the runtime thread: hold what they need.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    auto send = [context, reply](const CommandResult& result) {
      const std::string text = reply_text(result);
      JSCValue* answer = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };

    Invocation invocation;
    invocation.window = self->label_;
    invocation.origin = origin_of(webkit_web_view_get_uri(self->view_) ? webkit_web_view_get_uri(self->view_) : "");
    if (!jsc_value_is_string(value)) {
      send(fail("bridge message must be a string"));
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    auto message = json::parse_strict(raw);
    g_free(raw);
    const boost::json::object* object = message ? message->if_object() : nullptr;
    const boost::json::value* command = object ? object->if_contains("command") : nullptr;
    if (!command || !command->is_string()) {
      send(fail("bridge message must be {command, args}"));
      return TRUE;
    }
    invocation.command = command->get_string();
    const auto* args = object->if_contains("args");
    invocation.args = args ? *args : boost::json::value(boost::json::object());

    GtkShell* shell = &self->shell_;
    self->shell_.router().dispatch(std::move(invocation), [shell, send](CommandResult result) {
      // JavaScriptCore objects belong to the UI thread.
      auto shared = std::make_shared<CommandResult>(std::move(result));
      shell->post([send, shared] { send(*shared); });
    });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = uri_c ? uri_c : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // target="_blank" links to the outside world open in the user's own programs.
      if (starts_with_any(uri, {"http://", "https://", "mailto:", "tel:"})) {
        if (auto opened = self->shell_.opener().open(uri); !opened) {
          log::warn(kTarget, "cannot open link", {log::field("error", opened.error())});
        }
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (uri.starts_with(self->shell_.pages().base_url) || uri == "about:blank") return FALSE;
    log::warn(kTarget, "navigation away from the app refused", {log::field("window", self->label_)});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The window manager's close request (WM_DELETE_WINDOW), the only way the user closes
  // a window; the app's own closes destroy it without one. Every window, the main one
  // included, goes with its page: the app lives on in the tray without a web process,
  // and showing the main window again opens a fresh one.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    self->closing_ = true;
    self->shell_.on_window_closed_by_user(self->label_);
    return FALSE;  // destroyed as usual
  }

  // The views alive now, oldest first, for new views to share a web process with.
  static std::vector<WebKitWebView*>& open_views() {
    static std::vector<WebKitWebView*> views;
    return views;
  }

  void forget_view() { std::erase(open_views(), view_); }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    self->forget_view();
    self->window_ = nullptr;
    // Neither the app (it disconnects first), the page nor a close request: the X
    // window was destroyed from outside. For the user that is a close like any other.
    if (!self->closing_) self->shell_.on_window_closed_by_user(self->label_);
    self->shell_.on_window_destroyed(self->label_);
  }

  GtkShell& shell_;
  std::string label_;
  WebKitUserContentManager* manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  bool local_input_only_ = false;
  bool closing_ = false;  // a close that is no surprise is under way
  GdkRectangle strut_area_{};
  int strut_height_ = 0;
  std::set<std::string> listening_;
  std::vector<Held> held_;
};

GtkShell::GtkShell(std::shared_ptr<Opener> opener, std::string content_security_policy)
    : opener_(std::move(opener)), pages_(page_source()), policy_(std::move(content_security_policy)) {}

GtkShell::~GtkShell() {
  windows_.clear();
  if (app_) g_object_unref(app_);
}

int GtkShell::run(std::function<void()> on_started, bool show_main_window) {
  on_started_ = std::move(on_started);
  show_main_at_start_ = show_main_window;
  // Uniqueness is handled before the shell starts (lock file and socket), so GTK's
  // own D-Bus based uniqueness stays off.
  app_ = gtk_application_new("app.zelbra.desktop", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                     auto* self = static_cast<GtkShell*>(data);
                     if (self->on_started_) std::exchange(self->on_started_, nullptr)();
                     // Held (below), the application runs on without a window too.
                     if (self->show_main_at_start_) self->present_main_now();
                   }),
                   this);
  // Arguments are never interpreted (a "zelbra:" link only brings the window forward),
  // so GApplication is not shown them.
  // SIGTERM and SIGINT end the loop like the quit item does, so shutdown runs in order.
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);
  // The app runs until quit() (the tray's quit item, an update restart, a signal), not
  // until its last window closes: the push channel and the tray outlive the windows.
  g_application_hold(G_APPLICATION(app_));
  char* argv[] = {const_cast<char*>("zelbra-desktop"), nullptr};
  return g_application_run(G_APPLICATION(app_), 1, argv);
}

void GtkShell::post(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::present_main_window() {
  post([this] { present_main_now(); });
}

void GtkShell::present_main_now() {
  auto it = windows_.find("main");
  if (it != windows_.end() && it->second->alive()) {
    it->second->present();
    return;
  }
  if (it != windows_.end()) windows_.erase(it);
  if (auto opened = open_window(main_window_options()); !opened) {
    log::error(kTarget, "cannot open the main window", {log::field("error", opened.error())});
  }
}

void GtkShell::quit() {
  post([this] {
    // Windows that go down with the app are not closed by anyone.
    for (auto& [label, window] : windows_) window->mark_closing();
    if (app_) g_application_quit(G_APPLICATION(app_));
  });
}

void GtkShell::set_remote_control_active(bool active) {
  post([this, active] { remote_control_active_ = active; });
}

Result<void> GtkShell::open_window(const WindowOptions& options) {
  auto it = windows_.find(options.label);
  if (it != windows_.end() && it->second->alive()) return {};
  // A window the user closed is still listed until its deferred clean-up runs.
  if (it != windows_.end()) windows_.erase(it);
  auto window = std::make_unique<WebWindow>(*this, options);
  windows_.emplace(options.label, std::move(window));
  return {};
}

void GtkShell::close_window(const std::string& label) { windows_.erase(label); }

void GtkShell::set_user_close_handler(const std::string& label, std::function<void()> handler) {
  close_handlers_[label] = std::move(handler);
}

void GtkShell::on_window_closed_by_user(const std::string& label) {
  auto it = close_handlers_.find(label);
  if (it != close_handlers_.end() && it->second) it->second();
}

bool GtkShell::is_window_open(const std::string& label) const {
  auto it = windows_.find(label);
  return it != windows_.end() && it->second->alive();
}

void GtkShell::deliver_event_to(const std::string& label, const std::string& event,
                                const boost::json::value& payload) {
  std::string script = "window.__ZELBRA__ && window.__ZELBRA__.__dispatch(" +
                       json::serialize(boost::json::value(event)) + "," + json::serialize(payload) + ")";
  post([this, label, event, script = std::move(script)] {
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second->alive()) it->second->deliver_when_listening(event, script);
  });
}

void GtkShell::on_window_destroyed(const std::string& label) {
  // Deferred: the window object is still on the stack of its destroy handler. A new
  // window may have taken the label meanwhile; only a dead one is removed.
  post([this, label] {
    auto it = windows_.find(label);
    if (it != windows_.end() && !it->second->alive()) windows_.erase(it);
  });
}

}  // namespace zelbra::platform
