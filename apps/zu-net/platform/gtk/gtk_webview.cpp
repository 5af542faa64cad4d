// The GTK 3 + WebKitGTK backend of the webview shell.
//
// Files are served from the program under the "zu" URI scheme
// (zu://app/<path>). The bridge is two user scripts injected into the top
// frame of our own pages only: one in the page's world that defines the
// bridge global, one in an isolated script world that alone can post to the
// host's message handler. WebKit exposes a world's message handlers to every
// frame of that world, so keeping the handler out of the page's world is what
// keeps frames of other sites away from the host.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include "platform/webview.hpp"
#include "zu/bytes.hpp"
#include "zu/file_io.hpp"
#include "zu_embed/embedded_file.hpp"
#include "zu_json/json.hpp"

namespace bramble_native::platform_gtk_scripts {
std::span<const zu_embed::EmbeddedFile> files();
}  // namespace bramble_native::platform_gtk_scripts

namespace bramble_native::platform {
namespace {

constexpr const char* kScheme = "zu";
constexpr const char* kOrigin = "zu://app";
constexpr const char* kBridgeWorld = "zu-bridge";
constexpr const char* kHandlerName = "zu";
// How often in a minute the shell is loaded again after its page process ended.
constexpr std::size_t kMaxPageRestarts = 3;

std::string_view script_text(std::string_view key) {
  for (const auto& file : bramble_native::platform_gtk_scripts::files()) {
    if (file.key == key) return {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
  }
  return {};
}

const char* mime_type_of(std::string_view path) {
  static const std::map<std::string_view, const char*> kTypes = {
      {".html", "text/html"},       {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},
      {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},        {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},     {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = kTypes.find(path.substr(dot));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

struct SnapshotJob {
  std::string path;
  SnapshotDone done;
};

std::string envelope(bool ok, const std::string& value_json) {
  return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + value_json + "}";
}

// Queues `task` on the window's thread. Always queued, never run in the
// calling thread, even when no loop holds the main context (after quit).
void post_to_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// The WebKit reply of one call and the JavaScript context its answer is made
// in: objects of the view, so touched on the window thread only, and all
// released when the loop ends, before the view goes. An answer that comes
// later (from work abandoned at quit) finds nothing and is dropped.
struct ReplyHandles {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  void release() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// Window thread only, so no lock.
class ReplyBook {
 public:
  std::uint64_t add(ReplyHandles handles) {
    if (closed_) {
      handles.release();
      return 0;
    }
    open_.emplace(++last_id_, handles);
    return last_id_;
  }
  std::optional<ReplyHandles> take(std::uint64_t id) {
    auto it = open_.find(id);
    if (it == open_.end()) return std::nullopt;
    ReplyHandles handles = it->second;
    open_.erase(it);
    return handles;
  }
  // Releases every reply still open; later ones are refused.
  void close() {
    closed_ = true;
    auto open = std::move(open_);
    open_.clear();
    for (auto& [id, handles] : open) handles.release();
  }

 private:
  std::map<std::uint64_t, ReplyHandles> open_;
  std::uint64_t last_id_ = 0;
  bool closed_ = false;
};

// One call of the page waiting for its answer; may be held and dropped on any thread.
struct PendingReply {
  std::shared_ptr<ReplyBook> book;
  std::uint64_t id = 0;
  std::atomic<bool> answered{false};

  void answer_on_main_thread(const std::string& text) const {
    auto handles = book->take(id);
    if (!handles) return;
    JSCValue* value = jsc_value_new_string(handles->context, text.c_str());
    webkit_script_message_reply_return_value(handles->reply, value);
    g_object_unref(value);
    handles->release();
  }
  ~PendingReply() {
    // Unanswered: release on the window thread, unless the window has already.
    if (!answered.load()) {
      post_to_main([book = book, id = id] {
        if (auto handles = book->take(id)) handles->release();
      });
    }
  }
};

class GtkWebview final : public Webview {
 public:
  explicit GtkWebview(AppConfig config) : config_(std::move(config)) {}

  ~GtkWebview() override {
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
    if (shell_state_ != nullptr) webkit_web_view_session_state_unref(shell_state_);
  }

 protected:
  zu::Expected<int, std::string> run_impl(SetupHook setup, IpcHandler handler) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      return zu::unexpected(std::string("cannot open the window: no display could be opened"));
    }
    g_set_prgname(config_.identifier.c_str());
    g_set_application_name(config_.product_name.c_str());
    handler_ = std::move(handler);

    WebKitWebContext* context = webkit_web_context_get_default();
    if (!scheme_registered_) {
      webkit_web_context_register_uri_scheme(context, kScheme, &GtkWebview::on_scheme_request, this, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
      // The program has no downloads: left to the engine, any page (a face
      // shown by address, a page a face went to) could write files into the
      // user's folders unasked.
      g_signal_connect(context, "download-started", G_CALLBACK(&GtkWebview::on_download), nullptr);
      scheme_registered_ = true;
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow = std::string(kOrigin) + "/*";
    const char* const allow_list[] = {allow.c_str(), nullptr};
    std::string page_script(script_text("/bridge_page.js"));
    // The bridge refuses a call the host would refuse unread before it leaves the page.
    std::string host_script(script_text("/bridge_host.js"));
    const std::string most_bytes = "@MOST_CALL_BYTES@";
    if (const auto at = host_script.find(most_bytes); at != std::string::npos) {
      host_script.replace(at, most_bytes.size(), std::to_string(kMostCallBytes));
    }
    WebKitUserScript* page = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                                    nullptr);
    WebKitUserScript* host = webkit_user_script_new_for_world(
        host_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kBridgeWorld, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, host);
    webkit_user_content_manager_add_script(content, page);
    webkit_user_script_unref(host);
    webkit_user_script_unref(page);
    const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkWebview::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebview::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebview::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebview::on_page_process_ended), this);
    g_signal_connect(view_, "authenticate", G_CALLBACK(&GtkWebview::on_authenticate), nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), config_.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config_.window.width, config_.window.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWebview::on_destroy), this);

    if (setup) setup(*this);

    gtk_widget_show_all(window_);
    const std::string start = shell_uri();
    webkit_web_view_load_uri(view_, start.c_str());

    running_ = true;
    gtk_main();
    running_ = false;
    // Dropped before the view goes: an answer still on its way finds nothing.
    replies_->close();
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
      window_ = nullptr;
      view_ = nullptr;
    }
    return exit_status_;
  }

  void quit_impl(int status) override {
    exit_status_ = status;
    if (running_) gtk_main_quit();
  }

  bool has_window_impl(std::string_view label) const override {
    return window_ != nullptr && label == config_.window.label;
  }

  bool move_window_impl(std::string_view label, int x, int y) override {
    if (!has_window_impl(label)) return false;
    // Wayland ignores positions; the window then simply stays where it is put.
    gtk_window_move(GTK_WINDOW(window_), x, y);
    return true;
  }

  void snapshot_png_impl(std::string_view label, const std::string& path, SnapshotDone done) override {
    if (!has_window_impl(label)) {
      done(zu::unexpected(std::string("no window")));
      return;
    }
    auto* job = new SnapshotJob{path, std::move(done)};
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &GtkWebview::on_snapshot, job);
  }

  void dispatch_impl(std::function<void()> task) override { post_to_main(std::move(task)); }

 private:
  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkWebview*>(self_ptr);
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->quit_impl(0);
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface == nullptr) {
      std::string text = std::string("could not picture the window: ") + (error ? error->message : "no picture");
      if (error != nullptr) g_error_free(error);
      job->done(zu::unexpected(std::move(text)));
      return;
    }
    std::string png;
    const auto append = [](void* out, const unsigned char* bytes, unsigned int length) {
      static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes), length);
      return CAIRO_STATUS_SUCCESS;
    };
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, append, &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      job->done(zu::unexpected(job->path + ": " + cairo_status_to_string(status)));
      return;
    }
    // Written beside and renamed over: a link planted at the picture's name
    // (by anyone who can write into the folder) is replaced, never written through.
    if (auto written = zu::replace_file(job->path, zu::as_bytes(png), 0644); !written) {
      job->done(zu::unexpected(job->path + ": " + written.error().message()));
      return;
    }
    job->done({});
  }

  // The shell page's address: the start page among the program's own.
  std::string shell_uri() const { return std::string(kOrigin) + "/" + config_.window.page; }

  // True for the shell page, whatever its query or fragment.
  bool is_shell_page(std::string_view uri) const { return uri.substr(0, uri.find_first_of("?#")) == shell_uri(); }

  // The top window shows the shell page only. A page of another site in a
  // face's frame may navigate the top window (after a click in it); what it
  // would show there, in a window without an address bar, would pass for the
  // program, and any other page (the program's own files included) would take
  // the shell away, so the window stays where it is.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const std::string_view uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (static_cast<GtkWebview*>(self_ptr)->is_shell_page(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Some pages come to the top window with no answer to check (an empty
  // page, a frame's own document, one kept in the history), and the engine
  // tells no one which frame a navigation is for before it happens: such a
  // page, once shown in the top window, is put back to the shell, and the
  // history to what it was then, so going back cannot show it again.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<GtkWebview*>(self_ptr);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && self->is_shell_page(uri)) {
      if (self->shell_state_ == nullptr) self->shell_state_ = webkit_web_view_get_session_state(view);
      return;
    }
    if (self->shell_state_ == nullptr) {
      webkit_web_view_load_uri(view, self->shell_uri().c_str());
      return;
    }
    webkit_web_view_restore_session_state(view, self->shell_state_);
    WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view);
    webkit_web_view_go_to_back_forward_list_item(view, webkit_back_forward_list_get_current_item(history));
  }

  // One page process holds the shell and every face, and a face can end it:
  // memory used until the system stops the process, or a flaw of the engine
  // hit. Left alone the window stays blank, shell and tabs gone until
  // restart; the shell is loaded again instead, in a new process. Not for a
  // window that is going away.
  // A face that ends every new process soon after it loads would have them
  // started one after another without end, each taking the memory it takes:
  // past kMaxPageRestarts in a minute the window is left blank, and the user
  // told.
  static void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
    auto* self = static_cast<GtkWebview*>(self_ptr);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->view_ != view) return;
    const auto now = std::chrono::steady_clock::now();
    auto& restarts = self->page_restarts_;
    while (!restarts.empty() && now - restarts.front() > std::chrono::minutes(1)) restarts.pop_front();
    if (restarts.size() >= kMaxPageRestarts) {
      std::cerr << "zu-net: the page process ended " << restarts.size() + 1
                << " times within a minute; the window is left blank: close zu-net and start it again" << std::endl;
      return;
    }
    restarts.push_back(now);
    webkit_web_view_load_uri(view, self->shell_uri().c_str());
  }

  // A page that asks for a password or a client certificate (any face's, a
  // frame's inside it included, unasked by any click) would get the engine's
  // sign-in dialog over the whole window, shell and every face, with a text
  // of its choosing, as if the program asked. The program signs in to nothing
  // in its pages: the page gets its refusal. A proxy of the system's still may.
  static gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
    if (webkit_authentication_request_is_for_proxy(request)) return FALSE;
    webkit_authentication_request_cancel(request);
    return TRUE;
  }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkWebview*>(self_ptr);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& file : self->config_.files) {
      if (file.key != path) continue;
      GBytes* bytes = nullptr;
      if (!self->start_served_ && self->config_.first_page && path.substr(1) == self->config_.window.page) {
        self->start_served_ = true;
        const std::string page = self->config_.first_page(
            std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
        bytes = g_bytes_new(page.data(), page.size());
      } else {
        bytes = g_bytes_new_static(file.bytes.data(), file.bytes.size());
      }
      const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
      webkit_uri_scheme_response_set_content_type(response, mime_type_of(path));
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      return;
    }
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%.*s is not a file of this program",
                                static_cast<int>(path.size()), path.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkWebview*>(self_ptr);
    auto pending = std::make_shared<PendingReply>();
    pending->book = self->replies_;
    pending->id = self->replies_->add(ReplyHandles{webkit_script_message_reply_ref(reply),
                                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});

    zu::Expected<IpcCall, std::string> call = zu::unexpected(std::string(kUnreadableCall));
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      call = read_ipc_call(text);
      g_free(text);
    }
    if (!call) {
      pending->answered = true;
      pending->answer_on_main_thread(envelope(false, zu_json::to_compact(zu_json::Value(call.error()))));
      return TRUE;
    }

    // Workers may answer after the window is gone, so the reply holds no pointer to it.
    IpcReply answer = [pending](IpcAnswer a) {
      if (pending->answered.exchange(true)) return;
      post_to_main([pending, text = envelope(a.ok, a.json)] { pending->answer_on_main_thread(text); });
    };
    if (!self->handler_ || !self->handler_(*self, call->name, call->args, answer)) {
      answer(IpcAnswer{false, zu_json::to_compact(zu_json::Value("command " + call->name + " not found"))});
    }
    return TRUE;
  }

  AppConfig config_;
  IpcHandler handler_;
  std::shared_ptr<ReplyBook> replies_ = std::make_shared<ReplyBook>();
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The history as it stood when the shell was first shown.
  WebKitWebViewSessionState* shell_state_ = nullptr;
  int exit_status_ = 0;
  bool running_ = false;
  bool scheme_registered_ = false;
  bool start_served_ = false;
  // When the shell was loaded again after its page process ended.
  std::deque<std::chrono::steady_clock::time_point> page_restarts_;
};

}  // namespace

zu::Expected<std::unique_ptr<Webview>, std::string> create_webview(AppConfig config) {
  return std::unique_ptr<Webview>(new GtkWebview(std::move(config)));
}

void prepare_environment() {
  // GLib, and the graphics driver in the page processes, take a relative XDG
  // data or cache folder as it is and fill the working folder with their
  // files; the XDG rules say such a value is to be ignored.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '/') ::unsetenv(name);
  }
}

}  // namespace bramble_native::platform
