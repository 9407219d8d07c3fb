// libcurl as this module sees it: opened on the first request that needs it instead of being
// linked (loading it with its TLS, LDAP, SSH and Kerberos libraries costs every start of the
// program about 4 ms, and most runs never need it), and called through typed wrappers, so that no
// option value crosses libcurl's variadic setters with the wrong type or width.
#pragma once

#include <curl/curl.h>

#include <concepts>

#include "base/result.h"

namespace kest::httpclient::curl {

// The functions of libcurl this module calls. The variadic setters are only called through the
// setopt/getinfo wrappers below.
struct Api {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_pause)(CURL*, int);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
  CURLMcode (*multi_assign)(CURLM*, curl_socket_t, void*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

// Opens libcurl and sets it up, once per process; later calls return the first outcome.
Status Load();
// The loaded library. Only valid once Load() has succeeded.
const Api& api();

// --- Typed option setters -------------------------------------------------------------------
// libcurl reads each option's value with va_arg as the type its kind names (the kind is encoded
// in the option's number): a long, a curl_off_t, a data pointer or a function pointer. Each
// setter checks that the option is of its kind and passes exactly that type; a mismatch is
// CURLE_BAD_FUNCTION_ARGUMENT instead of a value read at the wrong width.

// Whole numbers, for options of the long kind and of the curl_off_t kind alike: the value is
// converted to the option's own type, so an int or a size_t can be passed as it is.
CURLcode setopt(CURL* easy, CURLoption option, curl_off_t value);
CURLcode setopt(CURL* easy, CURLoption option, const char* value);  // strings
CURLcode setopt(CURL* easy, CURLoption option, void* value);        // data pointers, lists

// The kind of an option, as its number encodes it (one of CURLOPTTYPE_*).
constexpr int kindOf(int option) { return option / 10000 * 10000; }

template <class R, class... A>
CURLcode setopt(CURL* easy, CURLoption option, R (*fn)(A...)) {
  if (kindOf(option) != CURLOPTTYPE_FUNCTIONPOINT) return CURLE_BAD_FUNCTION_ARGUMENT;
  return api().easy_setopt(easy, option, fn);
}
// Integral values of any width go to the curl_off_t setter, never to a pointer overload.
template <std::integral T>
CURLcode setopt(CURL* easy, CURLoption option, T value) {
  return setopt(easy, option, static_cast<curl_off_t>(value));
}

CURLMcode setopt(CURLM* multi, CURLMoption option, curl_off_t value);
CURLMcode setopt(CURLM* multi, CURLMoption option, void* value);

template <class R, class... A>
CURLMcode setopt(CURLM* multi, CURLMoption option, R (*fn)(A...)) {
  if (kindOf(option) != CURLOPTTYPE_FUNCTIONPOINT) return CURLM_UNKNOWN_OPTION;
  return api().multi_setopt(multi, option, fn);
}
template <std::integral T>
CURLMcode setopt(CURLM* multi, CURLMoption option, T value) {
  return setopt(multi, option, static_cast<curl_off_t>(value));
}

CURLcode getinfo(CURL* easy, CURLINFO info, long* out);
CURLcode getinfo(CURL* easy, CURLINFO info, char** out);

}  // namespace kest::httpclient::curl
