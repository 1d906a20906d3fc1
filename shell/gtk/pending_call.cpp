/*
 * Answers page calls made through the IPC scheme and carries channel messages back to the page. A
 * PendingCall holds the WebKit request, and answer takes the first reply from any thread and posts
 * it to the main queue. There, finish numbers the reply from the window's counter for the calling
 * page instance and completes the request. Channel messages travel the same queue and draw on the
 * same counter, so the page can order replies and messages together.
 */
#include "shell/gtk/pending_call.h"

#include <fmt/format.h>

#include "core/json.h"
#include "shell/gtk/internal.h"

namespace shell::detail {
namespace {

// A channel opened by a page call: messages go to the page instance that made the call.
class PageChannel final : public Channel {
 public:
  // Keeps the window label and page instance rather than a window pointer, so a message posted
  // after the window closes or the page reloads finds nothing and is dropped.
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

}  // namespace

// The GBytes points at the moved string's buffer without copying it; the string is deleted when
// the last reference to the bytes goes.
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

// Takes ownership of body and headers. The memory stream holds its own reference to the bytes, so
// releasing owned on return leaves the body readable.
void finish_with(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* body,
                 SoupMessageHeaders* headers) {
  g_autoptr(GBytes) owned = body;
  const auto size = static_cast<gint64>(g_bytes_get_size(owned));
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(owned);  // holds its own reference
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // The header list replaces what set_content_type would set, so it carries the type itself.
  soup_message_headers_replace(headers, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

SoupMessageHeaders* ipc_headers() {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin);
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Vossel-Seq");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  return headers;
}

std::shared_ptr<Channel> open_page_channel(ShellState& shell, std::string label, std::string page, std::uint64_t id) {
  return std::make_shared<PageChannel>(shell, std::move(label), std::move(page), id);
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
    // The release goes through an idle source so it runs on the main thread, whichever thread
    // dropped the last reference.
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer request) { g_object_unref(request); return G_SOURCE_REMOVE; },
                    request_, nullptr);
  }
}

// The atomic exchange lets only the first answer through, from any thread; shared_from_this keeps
// the call alive until the queued finish runs.
void PendingCall::answer(Reply reply) {
  if (answered_.exchange(true)) return;
  shell_.queue.post([self = shared_from_this(), reply = std::move(reply)]() mutable { self->finish(std::move(reply)); });
}

// Main thread. Taking request_ leaves the destructor nothing to release. The Vossel-Seq header
// appears only while the window and its page instance exist: with next_seq["p1"] at 4, the reply
// carries 4 and the next reply or message gets 5. Resolves answer 200 and both rejects answer 400;
// reject_json still goes out as application/json.
void PendingCall::finish(Reply reply) {
  g_autoptr(WebKitURISchemeRequest) request = std::exchange(request_, nullptr);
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
  finish_with(request, resolves ? 200 : 400, type, body, headers);
}

PendingResponder::~PendingResponder() {
  if (call_->answered()) return;
  // A handled call whose responder is dropped unanswered still gets its one answer; for a call
  // the dispatcher did not handle, the shell answers "not found" right after the dispatch.
  call_->shell_.queue.post([call = call_] {
    // Checked again here, since an answer may have come after the destructor's own check.
    if (!call->answered() && call->handled_) {
      call->answer({Reply::Kind::reject_text, fmt::format("Command {} ended without an answer", call->command()), {}});
    }
  });
}

// Each of the four forwards to answer, so whichever is called first is the only answer sent.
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

// Dropped when the window is gone or its page instance is no longer known; otherwise it takes the
// next number from the replies' counter.
void send_channel_message(ShellState& shell, const std::string& label, const std::string& page,
                          std::uint64_t id, std::string json_text) {
  using core::json::quote;
  Window* window = shell.window_by_label(label);
  if (window == nullptr) return;
  const auto seq = window->next_seq.find(page);
  if (seq == window->next_seq.end()) return;
  // A page that has gone away ignores the message: the bootstrap checks the page instance.
  const auto script = fmt::format("window.__VOSSEL__.__post({},{},{},{});", quote(page), seq->second++, id,
                                  quote(json_text));
  // No callback is passed, so the script's result and any error are not reported.
  webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell::detail
