// Plain HTTP to a bridge server on 127.0.0.1: the health probe, JSON posts, and the rule that turns
// a rejected request into a message.
//
// Every call makes its own libcurl handle and connection and drops both when it ends, so nothing
// is shared between calls or threads. Proxies are never used.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bridge {

inline constexpr std::chrono::milliseconds health_probe_limit{3000};
inline constexpr std::chrono::milliseconds post_connect_limit{5000};
// A rejected post's body is read up to this size; a longer one counts as empty.
inline constexpr std::size_t error_body_cap = 10 * 1024 * 1024;

// True when GET http://127.0.0.1:{port}/health gives a status below 400 within the limit, for the
// whole exchange up to the end of the reply's headers. The body is never read. Never fails.
bool bridge_is_healthy(std::uint16_t port, std::chrono::milliseconds limit = health_probe_limit);

// What ended the reading of a reply body early.
struct ReadError {
  std::string text;        // the client's own description, shown to the user unchanged
  bool timed_out = false;  // the server stayed silent longer than the read limit
};

struct Transfer;

// An accepted reply (status below 400), headers read, body still on the wire. Reading pulls data
// only as the caller asks for it, and every wait for data is bounded by the post's read limit.
// Dropping the reply closes the connection.
class BridgeReply {
 public:
  explicit BridgeReply(std::unique_ptr<Transfer> transfer);
  BridgeReply(BridgeReply&&) noexcept;
  BridgeReply& operator=(BridgeReply&&) noexcept;
  ~BridgeReply();

  long status() const;

  // The next line as soon as it has arrived, without its line feed and one carriage return right
  // before it; the last line needs no line feed. Nothing at the end of the body. A line that is
  // not UTF-8 fails with "stream did not contain valid UTF-8"; one longer than `max_bytes` fails
  // too, rather than growing without bound.
  std::expected<std::optional<std::string>, ReadError> read_line(std::size_t max_bytes);

  // The rest of the body, as bytes; fails when it would exceed `max_bytes`.
  std::expected<std::string, ReadError> read_to_end(std::size_t max_bytes);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// POSTs `body` as compact JSON with Content-Type "application/json". Connecting may take 5 s; each
// wait for data (for the status line, then for every part of the body) may take
// `read_limit_seconds`; there is no overall limit. A status of 400 or more gives
// `bridge_error_detail` of its body (read up to 10 MiB, lossy UTF-8; failed or longer counts as
// empty); no reply at all gives the client's description of the failure.
std::expected<BridgeReply, std::string> post_bridge_json(const std::string& address, const nlohmann::json& body,
                                                         std::uint64_t read_limit_seconds);

// The message of a rejected request: a JSON object's "detail" (a string as it is, any other value
// as compact JSON), otherwise the body's first 400 characters.
std::string bridge_error_detail(std::string_view body);

}  // namespace bridge
