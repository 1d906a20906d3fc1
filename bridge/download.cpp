/*
 * Fetches one HTTPS resource into memory with libcurl, cutting the body at a byte cap, and hashes
 * bytes with OpenSSL's SHA-256. take_body is the write callback of https_get and shares a Body
 * with it. Its capped flag lets https_get tell its own cut apart from any other write failure.
 */
#include "bridge/download.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "bridge/curl.h"

namespace bridge {
namespace {

// Shared between https_get and take_body through CURLOPT_WRITEDATA; take_body never lets bytes
// grow past max_bytes.
struct Body {
  std::string bytes;
  std::size_t max_bytes = 0;
  bool capped = false;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t offered = size * count;
  // Example: max_bytes 10, 8 bytes held, 5 offered: room is 2, so 2 bytes are kept, capped is set
  // and 2 is returned.
  const std::size_t room = body->max_bytes - body->bytes.size();
  if (offered <= room) {
    body->bytes.append(data, offered);
    return offered;
  }
  // At the cap the transfer stops; a short count makes libcurl end it.
  body->bytes.append(data, room);
  body->capped = true;
  return room;
}

}  // namespace

std::expected<std::string, std::string> https_get(const DownloadRequest& request) {
  const CurlEasy handle = make_curl_easy();
  if (!handle) return std::unexpected("could not create an HTTP client");
  CURL* curl = handle.get();
  char error[CURL_ERROR_SIZE] = {};
  Body body;
  body.max_bytes = request.limits.max_bytes;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.limits.max_redirects);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.limits.connect.count()));
  // A limit on each silence: less than one byte per second over the read limit ends the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.read.count()));
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (request.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file->c_str());

  const CURLcode code = curl_easy_perform(curl);
  // A write error counts as success only when the cap caused it, and the cut body is returned as
  // if complete.
  if (code == CURLE_WRITE_ERROR && body.capped) return std::move(body.bytes);
  // The text libcurl wrote into the error buffer is preferred; the generic text for the code is
  // used when the buffer stayed empty.
  if (code != CURLE_OK) return std::unexpected(error[0] != '\0' ? std::string(error) : curl_easy_strerror(code));
  return std::move(body.bytes);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 gives 32 bytes, and each one is written as two hexadecimal digits.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace bridge
