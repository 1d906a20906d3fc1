// What leaves the shell for the page: the reply that finishes one page call, and channel messages.
// Both carry the page instance's next number ("Vossel-Seq"), given out on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "shell/invoke.h"

namespace shell::detail {

struct ShellState;

struct Reply {
  enum class Kind { resolve_json, resolve_bytes, reject_json, reject_text };
  Kind kind;
  std::string text;
  std::vector<std::uint8_t> bytes;
};

// One page call in flight: the request that the reply finishes.
class PendingCall : public std::enable_shared_from_this<PendingCall> {
 public:
  PendingCall(ShellState& shell, WebKitURISchemeRequest* request, std::string label, std::string page,
              std::string command);
  ~PendingCall();
  // Any thread; the first answer counts.
  void answer(Reply reply);
  bool answered() const { return answered_; }
  void mark_handled() { handled_ = true; }
  const std::string& command() const { return command_; }
  const std::string& page() const { return page_; }
  const std::string& label() const { return label_; }

 private:
  friend class PendingResponder;
  void finish(Reply reply);  // main thread
  ShellState& shell_;
  WebKitURISchemeRequest* request_;  // held until the answer, released on the main thread
  std::string label_;
  std::string page_;
  std::string command_;
  std::atomic<bool> answered_{false};
  bool handled_ = false;  // main thread
};

// The Responder handed to the program and to services.
class PendingResponder final : public Responder {
 public:
  explicit PendingResponder(std::shared_ptr<PendingCall> call) : call_(std::move(call)) {}
  ~PendingResponder() override;
  void resolve_json(std::string json_text) override;
  void resolve_bytes(std::vector<std::uint8_t> bytes) override;
  void reject_json(std::string json_text) override;
  void reject_text(std::string text) override;

 private:
  std::shared_ptr<PendingCall> call_;
};

// The host side of a channel that a page call opened: messages go to the page instance that made
// the call.
std::shared_ptr<Channel> open_page_channel(ShellState& shell, std::string label, std::string page, std::uint64_t id);

// The headers of every answer of the IPC endpoint.
SoupMessageHeaders* ipc_headers();

// A body that owns the bytes, without a copy.
GBytes* bytes_of(std::string text);
GBytes* bytes_of(std::vector<std::uint8_t> bytes);

// Finishes the request with this status, content type and body; takes the body and the headers.
void finish_with(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* body,
                 SoupMessageHeaders* headers);

}  // namespace shell::detail
