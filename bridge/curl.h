// libcurl for the bridges: the library's one start per process and owned handles.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace bridge {

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A fresh easy handle, the library started first (once per process); empty when libcurl has no
// memory for it.
CurlEasy make_curl_easy();

// A fresh multi handle, likewise.
CurlMulti make_curl_multi();

// Appends a line to the list; the list stays as it was when libcurl has no memory for it.
void append_line(CurlSlist& list, const char* line);

}  // namespace bridge
