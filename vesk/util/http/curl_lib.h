// libcurl, opened the first time a transfer needs it rather than when the program starts: most
// runs (the version and help texts, local commands) never make a request, and the library
// brings three dozen others with it whose loading would dominate their start-up.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vesk::http::curl {

// The library's functions this program calls, resolved from the loaded library.
struct Api {
  CURLcode (*global_init)(long flags);
  const char* (*easy_strerror)(CURLcode code);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* easy);
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int extra_count,
                          int timeout_ms, int* ret);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
  const char* (*multi_strerror)(CURLMcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* url);
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** content, unsigned int flags);
  void (*free)(void* p);
  const char* (*url_strerror)(CURLUcode code);
};

// The shared object opened: the run-time name of the library the headers describe.
inline constexpr const char* kLibraryName = "libcurl.so.4";

// Opens the library and resolves every function once per process; later calls return the
// same answer. Null when that failed, with `why` (when given) saying what was missing.
const Api* api(std::string* why = nullptr);

}  // namespace vesk::http::curl
