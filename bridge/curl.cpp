#include "bridge/curl.h"

#include <mutex>

namespace bridge {
namespace {

// curl_global_init is not thread-safe; every handle is made after it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlEasy make_curl_easy() {
  init_curl_once();
  return CurlEasy(curl_easy_init());
}

CurlMulti make_curl_multi() {
  init_curl_once();
  return CurlMulti(curl_multi_init());
}

void append_line(CurlSlist& list, const char* line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line); grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace bridge
