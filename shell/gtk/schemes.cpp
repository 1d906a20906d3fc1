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

#include "shell/assets.h"
#include "shell/grants.h"
#include "shell/gtk/internal.h"
#include "shell/gtk/pending_call.h"

namespace shell::detail {
namespace {

// Commands with this prefix go to the shell's own services, looked up by the rest of the name:
// "plugin:dialog|open" looks up "dialog|open".
constexpr std::string_view service_prefix = "plugin:";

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

Reply not_found(const std::string& command) {
  return {Reply::Kind::reject_text, fmt::format("Command {} not found", command), {}};
}

// The grants are checked before the call is marked handled and given to the service. If the
// service throws, the exception text becomes a rejection, but an answer the service already sent
// stands because only the first answer counts.
void run_service(ShellState& shell, Window& window, std::shared_ptr<PendingCall> call, nlohmann::json args) {
  const auto& command = call->command();
  const auto key = command.substr(service_prefix.size());
  const auto service = shell.services.find(key);
  if (service == shell.services.end()) return call->answer(not_found(command));
  const Caller caller{window.label, window.label, is_own_page(window.view), ""};
  if (auto allowed = check_service(shell.context.authority, key, caller); !allowed) {
    return call->answer({Reply::Kind::reject_text, allowed.error(), {}});
  }
  call->mark_handled();
  ServiceCall service_call{shell, window, std::move(args), command, std::make_unique<PendingResponder>(call)};
  try {
    service->second(service_call);
  } catch (...) {
    call->answer({Reply::Kind::reject_text, failure_text(std::current_exception()), {}});
  }
}

// The channel factory captures the window label and page instance by value, so channel messages
// reach the page instance that made this call.
void run_command(ShellState& shell, Window& window, std::shared_ptr<PendingCall> call, nlohmann::json args) {
  Invoke invoke{call->command(), std::move(args), window.label, shell.app, std::make_unique<PendingResponder>(call),
                [&shell, label = window.label, page = call->page()](std::uint64_t id) {
                  return open_page_channel(shell, label, page, id);
                }};
  bool handled = false;
  try {
    // If there is no dispatcher, or the dispatcher returns false, the call is left unhandled and
    // answered with "Command … not found".
    handled = shell.dispatcher && shell.dispatcher(std::move(invoke));
  } catch (...) {
    // A throw leaves `handled` false, so the not_found answer below also runs; it is ignored
    // because the failure text was answered first.
    call->answer({Reply::Kind::reject_text, failure_text(std::current_exception()), {}});
  }
  if (handled) call->mark_handled();
  else call->answer(not_found(call->command()));
}

// Main thread, with the call's arguments read; the window may have gone meanwhile.
void dispatch_call(ShellState& shell, const std::shared_ptr<PendingCall>& call,
                   std::expected<nlohmann::json, std::string> args) {
  // A body that could not be read or parsed is rejected with the reader's message before any
  // window lookup.
  if (!args) return call->answer({Reply::Kind::reject_text, std::move(args.error()), {}});
  // The window is looked up again by label because the body was read on another thread and the
  // window may have closed meanwhile.
  Window* window = shell.window_by_label(call->label());
  if (window == nullptr || window->view == nullptr) {
    return call->answer({Reply::Kind::reject_text, "the call comes from no window of the application", {}});
  }
  if (std::string_view(call->command()).starts_with(service_prefix)) run_service(shell, *window, call, std::move(*args));
  else run_command(shell, *window, call, std::move(*args));
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // This is the CORS preflight for the cross-scheme POST. It is answered 204 without looking at
  // the window or path.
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
  // Each refusal is a 400 with plain text, which the page sees as a rejection.
  if (method == nullptr || std::strcmp(method, "POST") != 0) return refuse("page calls are POST requests");
  if (window == nullptr) return refuse("the call comes from no window of the application");
  if (!is_own_page(window->view)) return refuse("page calls are allowed on the application's own pages only");

  const char* path = webkit_uri_scheme_request_get_path(request);
  // The command is the unescaped path without its leading slash, so "/plugin%3Adialog%7Copen"
  // gives "plugin:dialog|open". A path without a leading slash gives an empty command.
  g_autofree char* command = g_uri_unescape_string(path != nullptr && path[0] == '/' ? path + 1 : "", nullptr);
  if (command == nullptr) return refuse("the command name is not valid");
  const auto page = query_value(webkit_uri_scheme_request_get_uri(request), "page");
  // try_emplace leaves an existing counter alone; only the first call of a new page instance
  // starts it at 0.
  window->next_seq.try_emplace(page, 0);  // a new page instance numbers its answers afresh

  auto call = std::make_shared<PendingCall>(shell, request, window->label, page, command);
  // The callback's copy of the shared pointer keeps the call, and with it the request, alive while
  // the body is read.
  shell.bodies.read(webkit_uri_scheme_request_get_http_body(request),
                    [&shell, call](std::expected<nlohmann::json, std::string> args) {
                      dispatch_call(shell, call, std::move(args));
                    });
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<ShellState*>(data);
  auto served = serve(*shell.context.assets, webkit_uri_scheme_request_get_uri(request), page_origin, shell.policy,
                      bootstrap_script());
  // A missing asset finishes with a GError, not with an HTTP status.
  if (!served) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the page has no document");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  finish_with(request, 200, served->media_type.c_str(), bytes_of(std::move(served->body)), headers);
}

}  // namespace

void register_schemes(ShellState& shell) {
  webkit_web_context_register_uri_scheme(shell.web_context, page_scheme, on_page_request, &shell, nullptr);
  // The std::string keeps the scheme name alive for the c_str pointers used in the loop below.
  const auto ipc = std::string(config::ipc_scheme);
  webkit_web_context_register_uri_scheme(shell.web_context, ipc.c_str(), on_ipc_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.web_context);
  // Both schemes are marked secure and CORS-enabled so that the page on vossel: may POST across to
  // ipc:, with the preflight answered by on_ipc_request.
  for (const char* scheme : {page_scheme, ipc.c_str()}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace shell::detail
