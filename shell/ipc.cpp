// The page's origin and its command channel.
//
// The page is served from the custom scheme "vossel://localhost". Page calls are POSTs of the
// bootstrap script to "ipc://localhost/{command}?page={page instance}" with the JSON arguments as
// the body, which the page's policy allows through its "ipc:" source. The reply is the response:
// 200 resolves, 400 rejects; the content type tells JSON, raw bytes (one GBytes of known length,
// so WebKit reads it in large blocks) or plain text. Channel messages are evaluated in the page.
// Replies and messages leave the one main-thread FIFO with consecutive numbers ("Vossel-Seq"),
// and the bootstrap hands them on in that order.
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "shell/assets.h"
#include "shell/grants.h"
#include "shell/internal.h"

namespace shell::detail {
namespace {

constexpr std::string_view service_prefix = "plugin:";

// Takes the body and the headers.
void finish_with(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* body,
                 SoupMessageHeaders* headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);  // holds its own reference
  g_bytes_unref(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // The header list replaces what set_content_type would set, so it carries the type itself.
  soup_message_headers_replace(headers, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

SoupMessageHeaders* ipc_headers() {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin);
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Vossel-Seq");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  return headers;
}

GBytes* bytes_of(std::string text) {
  auto* owner = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owner->data(), owner->size(),
                                    [](gpointer data) { delete static_cast<std::string*>(data); }, owner);
}

GBytes* bytes_of(std::vector<std::uint8_t> bytes) {
  auto* owner = new std::vector<std::uint8_t>(std::move(bytes));
  return g_bytes_new_with_free_func(owner->data(), owner->size(),
                                    [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
                                    owner);
}

// The JSON text as a JavaScript string literal; broken UTF-8 becomes U+FFFD.
std::string js_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A channel opened by a page call: messages go to the page instance that made the call.
class PageChannel final : public Channel {
 public:
  PageChannel(ShellState& shell, std::string label, std::string page, std::uint64_t id)
      : shell_(shell), label_(std::move(label)), page_(std::move(page)), id_(id) {}
  void send(std::string json_text) override {
    shell_.queue.post([&shell = shell_, label = label_, page = page_, id = id_, text = std::move(json_text)]() mutable {
      send_channel_message(shell, label, page, id, std::move(text));
    });
  }

 private:
  ShellState& shell_;
  std::string label_;
  std::string page_;
  std::uint64_t id_;
};

// Worker thread. The stream is a plain GIO stream over the request's body in memory; it is read
// here and released on the main thread, where WebKit made it.
std::expected<nlohmann::json, std::string> read_arguments(GInputStream* stream) {
  std::string body;
  if (stream != nullptr) {
    std::vector<char> block(1 << 16);
    for (;;) {
      GError* error = nullptr;
      const gssize got = g_input_stream_read(stream, block.data(), block.size(), nullptr, &error);
      if (got < 0) {
        auto message = fmt::format("the arguments of the page call could not be read: {}",
                                   error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return std::unexpected(std::move(message));
      }
      if (got == 0) break;
      body.append(block.data(), static_cast<std::size_t>(got));
    }
  }
  if (body.empty()) return nlohmann::json::object();
  auto args = nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return std::unexpected(std::string("the arguments of a page call must be a JSON object"));
  }
  return args;
}

std::string query_value(std::string_view uri, std::string_view name) {
  const auto query = uri.find('?');
  if (query == std::string_view::npos) return {};
  auto rest = uri.substr(query + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

bool is_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && g_str_has_prefix(uri, (std::string(page_origin) + "/").c_str());
}

void run_service(ShellState& shell, Window& window, std::shared_ptr<PendingCall> call, nlohmann::json args) {
  const auto& command = call->command();
  const auto key = command.substr(service_prefix.size());
  const auto service = shell.services.find(key);
  auto responder = std::make_unique<PendingResponder>(call);
  if (service == shell.services.end()) {
    responder->reject_text(fmt::format("Command {} not found", command));
    return;
  }
  const Caller caller{window.label, window.label, is_own_page(window.view), ""};
  if (auto allowed = check_service(shell.context.authority, key, caller); !allowed) {
    responder->reject_text(allowed.error());
    return;
  }
  call->mark_handled();
  ServiceCall service_call{shell, window, std::move(args), command, std::move(responder)};
  try {
    service->second(service_call);
  } catch (const std::exception& error) {
    call->answer({Reply::Kind::reject_text, error.what(), {}});
  }
}

void run_command(ShellState& shell, Window& window, std::shared_ptr<PendingCall> call, nlohmann::json args) {
  const auto page = call->page();
  Invoke invoke{call->command(), std::move(args), window.label, shell.app,
                std::make_unique<PendingResponder>(call),
                [&shell, label = window.label, page](std::uint64_t id) -> std::shared_ptr<Channel> {
                  return std::make_shared<PageChannel>(shell, label, page, id);
                }};
  bool handled = false;
  try {
    handled = shell.dispatcher && shell.dispatcher(std::move(invoke));
  } catch (const std::exception& error) {
    call->answer({Reply::Kind::reject_text, error.what(), {}});
  } catch (...) {
    call->answer({Reply::Kind::reject_text, failure_text(std::current_exception()), {}});
  }
  if (handled) call->mark_handled();
  else call->answer({Reply::Kind::reject_text, fmt::format("Command {} not found", call->command()), {}});
}

// Main thread, with the call's arguments read; the window may have gone meanwhile.
void dispatch_call(ShellState& shell, const std::shared_ptr<PendingCall>& call,
                   std::expected<nlohmann::json, std::string> args) {
  if (!args) {
    call->answer({Reply::Kind::reject_text, std::move(args.error()), {}});
    return;
  }
  Window* window = shell.window_by_label(call->label());
  if (window == nullptr || window->view == nullptr) {
    call->answer({Reply::Kind::reject_text, "the call comes from no window of the application", {}});
    return;
  }
  if (std::string_view(call->command()).starts_with(service_prefix)) run_service(shell, *window, call, std::move(*args));
  else run_command(shell, *window, call, std::move(*args));
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::strcmp(method, "OPTIONS") == 0) {
    SoupMessageHeaders* headers = ipc_headers();
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    finish_with(request, 204, "text/plain", g_bytes_new(nullptr, 0), headers);
    return;
  }
  Window* window = shell.window_by_view(webkit_uri_scheme_request_get_web_view(request));
  const auto refuse = [&](std::string text) {
    finish_with(request, 400, "text/plain;charset=utf-8", bytes_of(std::move(text)), ipc_headers());
  };
  if (method == nullptr || std::strcmp(method, "POST") != 0) return refuse("page calls are POST requests");
  if (window == nullptr) return refuse("the call comes from no window of the application");
  if (!is_own_page(window->view)) return refuse("page calls are allowed on the application's own pages only");

  const char* path = webkit_uri_scheme_request_get_path(request);
  g_autofree char* command = g_uri_unescape_string(path != nullptr && path[0] == '/' ? path + 1 : "", nullptr);
  if (command == nullptr) return refuse("the command name is not valid");
  const auto page = query_value(webkit_uri_scheme_request_get_uri(request), "page");
  window->next_seq.try_emplace(page, 0);  // a new page instance numbers its answers afresh

  auto call = std::make_shared<PendingCall>(shell, request, window->label, page, command);
  shell.bodies.read(webkit_uri_scheme_request_get_http_body(request),
                    [&shell, call](std::expected<nlohmann::json, std::string> args) {
                      dispatch_call(shell, call, std::move(args));
                    });
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  const auto served = serve(*shell.context.assets, webkit_uri_scheme_request_get_uri(request), page_origin,
                            shell.policy, bootstrap_script());
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the page has no document");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  finish_with(request, 200, served->media_type.c_str(), bytes_of(std::move(served->body)), headers);
}

}  // namespace

void MainQueue::post(std::function<void()> job) {
  std::lock_guard hold(mutex_);
  jobs_.push_back(std::move(job));
  if (!scheduled_) {
    scheduled_ = true;
    // An idle source, never an immediate call: a job posted from the main thread while the
    // queue drains must wait behind the jobs already queued.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  }
}

gboolean MainQueue::drain(gpointer self) {
  auto& queue = *static_cast<MainQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard hold(queue.mutex_);
    batch.swap(queue.jobs_);
    queue.scheduled_ = false;
  }
  for (auto& job : batch) {
    try {
      job();
    } catch (const std::exception& error) {
      fmt::print(stderr, "a reply to the page failed: {}\n", error.what());
    }
  }
  return G_SOURCE_REMOVE;
}

BodyReader::~BodyReader() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (auto& job : jobs_) {
    if (job.stream != nullptr) g_object_unref(job.stream);
  }
}

void BodyReader::read(GInputStream* stream, Done done) {
  {
    std::lock_guard hold(mutex_);
    jobs_.push_back({stream, std::move(done)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void BodyReader::run() {
  std::unique_lock hold(mutex_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    hold.unlock();
    std::expected<nlohmann::json, std::string> args;
    try {
      args = read_arguments(job.stream);
    } catch (const std::exception& error) {  // memory ran out for a huge body
      args = std::unexpected(fmt::format("the arguments of the page call could not be read: {}", error.what()));
    }
    // One job per call, in arrival order: the calls reach the dispatcher in the order they came.
    queue_.post([stream = job.stream, done = std::move(job.done), args = std::move(args)]() mutable {
      if (stream != nullptr) g_object_unref(stream);
      done(std::move(args));
    });
    hold.lock();
  }
}

PendingCall::PendingCall(ShellState& shell, WebKitURISchemeRequest* request, std::string label,
                         std::string page, std::string command)
    : shell_(shell),
      request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
      label_(std::move(label)),
      page_(std::move(page)),
      command_(std::move(command)) {}

PendingCall::~PendingCall() {
  // Only reached with the request still held when no answer was ever queued; WebKit objects are
  // released on the main thread.
  if (request_ != nullptr) {
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer request) { g_object_unref(request); return G_SOURCE_REMOVE; },
                    request_, nullptr);
  }
}

void PendingCall::answer(Reply reply) {
  if (answered_.exchange(true)) return;
  shell_.queue.post([self = shared_from_this(), reply = std::move(reply)]() mutable { self->finish(std::move(reply)); });
}

void PendingCall::finish(Reply reply) {
  SoupMessageHeaders* headers = ipc_headers();
  Window* window = shell_.window_by_label(label_);
  if (window != nullptr) {
    if (const auto seq = window->next_seq.find(page_); seq != window->next_seq.end()) {
      soup_message_headers_append(headers, "Vossel-Seq", std::to_string(seq->second++).c_str());
    }
  }
  const bool resolves = reply.kind == Reply::Kind::resolve_json || reply.kind == Reply::Kind::resolve_bytes;
  const char* type = reply.kind == Reply::Kind::resolve_bytes ? "application/octet-stream"
                     : reply.kind == Reply::Kind::reject_text ? "text/plain;charset=utf-8"
                                                              : "application/json";
  GBytes* body = reply.kind == Reply::Kind::resolve_bytes ? bytes_of(std::move(reply.bytes)) : bytes_of(std::move(reply.text));
  finish_with(request_, resolves ? 200 : 400, type, body, headers);
  g_object_unref(request_);
  request_ = nullptr;
}

PendingResponder::~PendingResponder() {
  if (call_->answered()) return;
  // A handled call whose responder is dropped unanswered still gets its one answer; for a call
  // the dispatcher did not handle, the shell answers "not found" right after the dispatch.
  call_->shell_.queue.post([call = call_] {
    if (!call->answered() && call->handled_) {
      call->answer({Reply::Kind::reject_text, fmt::format("Command {} ended without an answer", call->command()), {}});
    }
  });
}

void PendingResponder::resolve_json(std::string json_text) {
  call_->answer({Reply::Kind::resolve_json, std::move(json_text), {}});
}
void PendingResponder::resolve_bytes(std::vector<std::uint8_t> bytes) {
  call_->answer({Reply::Kind::resolve_bytes, {}, std::move(bytes)});
}
void PendingResponder::reject_json(std::string json_text) {
  call_->answer({Reply::Kind::reject_json, std::move(json_text), {}});
}
void PendingResponder::reject_text(std::string text) {
  call_->answer({Reply::Kind::reject_text, std::move(text), {}});
}

void send_channel_message(ShellState& shell, const std::string& label, const std::string& page,
                          std::uint64_t id, std::string json_text) {
  Window* window = shell.window_by_label(label);
  if (window == nullptr) return;
  const auto seq = window->next_seq.find(page);
  if (seq == window->next_seq.end()) return;
  // A page that has gone away ignores the message: the bootstrap checks the page instance.
  const auto script = fmt::format("window.__VOSSEL__.__post({},{},{},{});", js_string(page), seq->second++, id,
                                  js_string(json_text));
  webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void register_schemes(ShellState& shell) {
  webkit_web_context_register_uri_scheme(shell.web_context, page_scheme, on_page_request, &shell, nullptr);
  const auto ipc = std::string(config::ipc_scheme);
  webkit_web_context_register_uri_scheme(shell.web_context, ipc.c_str(), on_ipc_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.web_context);
  for (const char* scheme : {page_scheme, ipc.c_str()}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

Window* ShellState::window_by_label(std::string_view label) {
  const auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second.get();
}

Window* ShellState::window_by_view(WebKitWebView* view) {
  for (auto& [label, window] : windows) {
    if (window->view == view) return window.get();
  }
  return nullptr;
}

}  // namespace shell::detail
