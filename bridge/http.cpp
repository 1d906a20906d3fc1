/*
 * Talks to a bridge server on loopback over plain HTTP/1.1 with libcurl. post_bridge_json starts a
 * POST on a multi handle and steps it until the final headers arrive, then hands the
 * heap-allocated Transfer to a BridgeReply. read_line and read_to_end pull more data only when
 * their buffer lacks it, and each step shares one silence limit measured from the last header or
 * body byte. bridge_is_healthy is a separate blocking GET that reads only the status, and
 * bridge_error_detail reduces an error reply to a short text.
 */
#include "bridge/http.h"

#include <algorithm>

#include <fmt/format.h>

#include "bridge/curl.h"
#include "core/json.h"
#include "core/text.h"

namespace bridge {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t error_detail_length = 400;

// Options shared by both kinds of request: a fresh connection that is never kept, no proxy (a
// proxy from the environment must not see loopback traffic), plain HTTP/1.1 only.
void set_common_options(CURL* easy, const std::string& url, char* error_buffer) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  // Cleared so that a failure reports only text libcurl writes during this transfer.
  error_buffer[0] = '\0';
}

std::string curl_error_text(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

// True for the empty line that ends a header block.
bool ends_headers(std::string_view line) { return line == "\r\n" || line == "\n"; }

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  while (end < text.size() && count > 0) {
    // Example: "héllo" with count 2 ends at 3 (1 byte for h, 2 for é); std::min keeps end inside
    // text even when a last sequence length reaches past it.
    end += core::utf8_sequence_length(text, end);
    --count;
  }
  return text.substr(0, std::min(end, text.size()));
}

// The health probe: only the status of the final header block matters.
struct Probe {
  bool headers_done = false;
  long status = 0;
  CURL* easy = nullptr;
};

std::size_t probe_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& probe = *static_cast<Probe*>(user);
  if (!ends_headers(std::string_view(data, size * count))) return size * count;
  // Example: a 100 Continue block followed by 200 OK leaves status 200.
  long code = 0;
  curl_easy_getinfo(probe.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return size * count;  // an interim 1xx block; the real one follows
  probe.status = code;
  probe.headers_done = true;
  return 0;  // stops the transfer before any of the body is read
}

std::size_t drop_body(char*, std::size_t, std::size_t, void*) { return 0; }

}  // namespace

// One POST in flight, driven from the reading thread through a multi handle.
struct Transfer {
  CurlMulti multi;
  CurlEasy easy;
  CurlSlist headers;
  std::string request_body;
  char error[CURL_ERROR_SIZE] = {};

  std::string buffer;         // received body bytes; those before `consumed` are taken
  std::size_t consumed = 0;
  // scanned only saves read_line from searching the same bytes for a line feed again.
  std::size_t scanned = 0;    // no line feed in buffer[consumed, scanned)
  bool headers_done = false;
  long status = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool timed_out = false;

  // The limit bounds each gap between received bytes, not the whole transfer; each header and body
  // callback resets last_data.
  std::chrono::seconds silence_limit{0};
  Clock::time_point last_data;

  // The easy handle leaves the multi handle and goes before anything it points to.
  ~Transfer() {
    // Reset explicitly because members die in reverse order of declaration, which would otherwise
    // free headers and request_body while easy still points to them.
    if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
    easy.reset();
  }

  std::size_t pending() const { return buffer.size() - consumed; }

  ReadError failure() const {
    if (timed_out) {
      return {fmt::format("Operation timed out: nothing was received for {} seconds", silence_limit.count()), true};
    }
    return {curl_error_text(result, error), result == CURLE_OPERATION_TIMEDOUT};
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    self.last_data = Clock::now();
    if (ends_headers(std::string_view(data, size * count))) {
      long code = 0;
      curl_easy_getinfo(self.easy.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self.status = code;
        self.headers_done = true;
      }
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    self.last_data = Clock::now();
    self.buffer.append(data, size * count);
    return size * count;
  }

  // Moves the transfer on by one step: whatever has arrived is taken, otherwise it waits for the
  // socket, never longer than what is left of the silence limit.
  void step() {
    int running = 0;
    const std::size_t before = buffer.size();
    const bool had_headers = headers_done;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        done = true;
        result = message->data.result;
      }
    }
    // New body bytes, newly finished headers or completion count as progress and return at once so
    // that the reader can look at them.
    if (done || buffer.size() != before || headers_done != had_headers) return;
    const auto silent = Clock::now() - last_data;
    if (silent > silence_limit) {
      done = true;
      timed_out = true;
      return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(silence_limit - silent).count();
    // Example: a 60 s limit after 59.5 s of silence gives a 500 ms poll; the 1 to 1000 ms clamp
    // makes the loop check again at least every second.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::clamp<long long>(left, 1, 1000)), nullptr);
  }

  void drop_consumed() {
    // The taken prefix is erased only when it is over 64 KiB and more than half the buffer, so
    // copying stays proportional to the data read: 70000 taken of 100000 is erased and scanned
    // drops by 70000.
    if (consumed > 65536 && consumed * 2 > buffer.size()) {
      buffer.erase(0, consumed);
      scanned -= consumed;
      consumed = 0;
    }
  }
};

BridgeReply::BridgeReply(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
BridgeReply::BridgeReply(BridgeReply&&) noexcept = default;
BridgeReply& BridgeReply::operator=(BridgeReply&&) noexcept = default;
BridgeReply::~BridgeReply() = default;

long BridgeReply::status() const { return transfer_->status; }

std::expected<std::optional<std::string>, ReadError> BridgeReply::read_line(std::size_t max_bytes) {
  Transfer& t = *transfer_;
  while (true) {
    // The search resumes at scanned, so bytes checked on an earlier pass are not searched again.
    const auto line_feed = t.buffer.find('\n', std::max(t.scanned, t.consumed));
    // An unterminated tail is returned as a last line only after a clean end; after a failure or
    // time-out, buffered whole lines still come first, then the error.
    if (line_feed != std::string::npos || (t.done && !t.timed_out && t.result == CURLE_OK)) {
      if (line_feed == std::string::npos && t.pending() == 0) return std::nullopt;
      const std::size_t end = line_feed == std::string::npos ? t.buffer.size() : line_feed;
      std::string line = t.buffer.substr(t.consumed, end - t.consumed);
      // A CR before the line feed is dropped; a tail without a line feed keeps any CR.
      if (line_feed != std::string::npos && line.ends_with('\r')) line.pop_back();
      t.consumed = line_feed == std::string::npos ? end : end + 1;
      t.scanned = t.consumed;
      t.drop_consumed();
      // The line is already consumed, so this error still moves the reader past it.
      if (line.size() > max_bytes) {
        return std::unexpected(ReadError{fmt::format("a line of the reply is longer than {} bytes", max_bytes)});
      }
      if (!core::is_valid_utf8(line)) return std::unexpected(ReadError{"stream did not contain valid UTF-8"});
      return line;
    }
    t.scanned = t.buffer.size();
    // More than max_bytes pending without a line feed already means the line is too long, e.g. 11
    // bytes with no line feed when max_bytes is 10.
    if (t.pending() > max_bytes) {
      return std::unexpected(ReadError{fmt::format("a line of the reply is longer than {} bytes", max_bytes)});
    }
    if (t.done) return std::unexpected(t.failure());
    t.step();
  }
}

std::expected<std::string, ReadError> BridgeReply::read_to_end(std::size_t max_bytes) {
  Transfer& t = *transfer_;
  while (!t.done && t.pending() <= max_bytes) t.step();
  if (t.pending() > max_bytes) {
    return std::unexpected(ReadError{fmt::format("the reply is longer than {} bytes", max_bytes)});
  }
  if (t.timed_out || t.result != CURLE_OK) return std::unexpected(t.failure());
  std::string rest = t.buffer.substr(t.consumed);
  t.consumed = t.scanned = t.buffer.size();
  return rest;
}

bool bridge_is_healthy(std::uint16_t port, std::chrono::milliseconds limit) {
  const CurlEasy handle = make_curl_easy();
  if (!handle) return false;
  CURL* easy = handle.get();
  char error[CURL_ERROR_SIZE];
  Probe probe{.easy = easy};
  set_common_options(easy, fmt::format("http://127.0.0.1:{}/health", port), error);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, probe_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &probe);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, drop_body);
  // The result is ignored: probe_header's 0 makes libcurl report a write error even for a healthy
  // reply, so only the recorded status decides.
  curl_easy_perform(easy);
  // A time-out, a refused connection or a status of 400 or above gives false.
  return probe.headers_done && probe.status < 400;
}

std::expected<BridgeReply, std::string> post_bridge_json(const std::string& address, const nlohmann::json& body,
                                                         std::uint64_t read_limit_seconds) {
  // Heap-allocated so that the pointer given to the callbacks stays valid when the Transfer moves
  // into a BridgeReply.
  auto t = std::make_unique<Transfer>();
  t->multi = make_curl_multi();
  t->easy = make_curl_easy();
  if (!t->multi || !t->easy) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  t->request_body = body.dump();
  t->silence_limit = std::chrono::seconds(std::min<std::uint64_t>(read_limit_seconds, 1ULL << 40));
  append_line(t->headers, "Content-Type: application/json");
  // A body over 1 MiB would otherwise wait a second for "100 Continue".
  append_line(t->headers, "Expect:");

  CURL* easy = t->easy.get();
  set_common_options(easy, address, t->error);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy the data, so the body lives in the Transfer as long as the handle
  // does.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers.get());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(post_connect_limit.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_multi_add_handle(t->multi.get(), easy);

  t->last_data = Clock::now();
  while (!t->headers_done && !t->done) t->step();
  if (!t->headers_done) {
    // Without final headers, the transport error or the silence time-out becomes the message.
    if (t->timed_out || t->result != CURLE_OK) return std::unexpected(t->failure().text);
    return std::unexpected(std::string("the server closed the connection without a reply"));
  }
  BridgeReply reply(std::move(t));
  if (reply.status() < 400) return reply;
  // The error body is read up to error_body_cap; a longer body or a failed read gives an empty
  // text, so the detail comes out empty.
  const auto text = reply.read_to_end(error_body_cap);
  return std::unexpected(bridge_error_detail(text ? core::to_utf8_lossy(*text) : std::string()));
}

std::string bridge_error_detail(std::string_view body) {
  // Examples: {"detail":"busy"} gives busy, {"detail":[1]} gives [1], and anything else gives the
  // body's first 400 code points.
  if (const auto document = core::json::parse(body); document && document->is_object()) {
    if (const auto detail = document->find("detail"); detail != document->end()) {
      if (detail->is_string()) return detail->get<std::string>();
      return detail->dump();
    }
  }
  return std::string(first_code_points(body, error_detail_length));
}

}  // namespace bridge
