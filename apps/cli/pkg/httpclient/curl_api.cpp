// libcurl opened at run time: its functions bound once, and typed setters per option kind.
#include "httpclient/curl_api.h"

#include <dlfcn.h>

namespace kest::httpclient::curl {

namespace {

// The versioned name ties the bound signatures to one libcurl ABI, and it is found without the
// development package's plain ".so" link.
constexpr const char* kLibrary = "libcurl.so.4";

// Static storage, so it starts zeroed; open() fills it, and the wrappers below call through it
// without a null check.
Api loaded;

// F comes from the target, so the cast follows the declared pointer type; nothing checks that
// `name` really has that signature.
template <class F>
bool bind(void* library, F& target, const char* name) {
  target = reinterpret_cast<F>(dlsym(library, name));
  return target != nullptr;
}

Status open() {
  const Error missing{std::string("libcurl could not be loaded (") + kLibrary +
                      "); install the Debian package libcurl4"};
  // The handle is never closed after success, since the bound pointers stay in use for the rest of
  // the process.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return missing;
  CURLcode (*globalInit)(long) = nullptr;
  Api& a = loaded;
  // The chain stops at the first missing symbol, leaving the later pointers unset.
  bool ok = bind(library, globalInit, "curl_global_init") &&
            bind(library, a.easy_init, "curl_easy_init") &&
            bind(library, a.easy_cleanup, "curl_easy_cleanup") &&
            bind(library, a.easy_reset, "curl_easy_reset") &&
            bind(library, a.easy_pause, "curl_easy_pause") &&
            bind(library, a.easy_setopt, "curl_easy_setopt") &&
            bind(library, a.easy_getinfo, "curl_easy_getinfo") &&
            bind(library, a.easy_strerror, "curl_easy_strerror") &&
            bind(library, a.multi_init, "curl_multi_init") &&
            bind(library, a.multi_cleanup, "curl_multi_cleanup") &&
            bind(library, a.multi_add_handle, "curl_multi_add_handle") &&
            bind(library, a.multi_remove_handle, "curl_multi_remove_handle") &&
            bind(library, a.multi_setopt, "curl_multi_setopt") &&
            bind(library, a.multi_socket_action, "curl_multi_socket_action") &&
            bind(library, a.multi_assign, "curl_multi_assign") &&
            bind(library, a.multi_info_read, "curl_multi_info_read") &&
            bind(library, a.multi_strerror, "curl_multi_strerror") &&
            bind(library, a.slist_append, "curl_slist_append") &&
            bind(library, a.slist_free_all, "curl_slist_free_all") &&
            bind(library, a.url, "curl_url") && bind(library, a.url_cleanup, "curl_url_cleanup") &&
            bind(library, a.url_set, "curl_url_set") && bind(library, a.url_get, "curl_url_get") &&
            bind(library, a.free, "curl_free");
  // A libcurl older than the functions used here is as good as none.
  if (!ok) return missing;
  // The global set-up is not thread-safe in every libcurl build; this runs once, under the
  // lock of a function-local static.
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // easy_strerror is already bound here, so the reason can be given although the set-up failed.
    return Error{std::string("libcurl could not be initialised: ") + a.easy_strerror(rc)};
  }
  return Ok{};
}

}  // namespace

Status Load() {
  // The first caller runs open() while concurrent ones wait for it; a failure is kept too, so
  // later calls return it without trying again.
  static const Status status = open();
  return status;
}

// Usable only after Load() has succeeded; this does not load anything itself.
const Api& api() { return loaded; }

// libcurl's setter is variadic and reads its argument by the option's kind, so the value must be
// passed as exactly that type. Where long is 32 bits, a curl_off_t passed for a long option would
// be misread.
CURLcode setopt(CURL* easy, CURLoption option, curl_off_t value) {
  switch (kindOf(option)) {
    case CURLOPTTYPE_LONG:
      return loaded.easy_setopt(easy, option, static_cast<long>(value));
    case CURLOPTTYPE_OFF_T:
      return loaded.easy_setopt(easy, option, value);
    default:
      return CURLE_BAD_FUNCTION_ARGUMENT;
  }
}

CURLcode setopt(CURL* easy, CURLoption option, const char* value) {
  if (kindOf(option) != CURLOPTTYPE_OBJECTPOINT) return CURLE_BAD_FUNCTION_ARGUMENT;
  return loaded.easy_setopt(easy, option, value);
}

// Callback data such as CURLOPT_WRITEDATA and CURLOPT_PRIVATE is of the object-pointer kind too,
// so it passes this check.
CURLcode setopt(CURL* easy, CURLoption option, void* value) {
  if (kindOf(option) != CURLOPTTYPE_OBJECTPOINT) return CURLE_BAD_FUNCTION_ARGUMENT;
  return loaded.easy_setopt(easy, option, value);
}

// The loop's CURLMOPT_MAXCONNECTS of 64 arrives as curl_off_t and leaves as long; a pointer option
// is refused before libcurl sees it.
CURLMcode setopt(CURLM* multi, CURLMoption option, curl_off_t value) {
  switch (kindOf(option)) {
    case CURLOPTTYPE_LONG:
      return loaded.multi_setopt(multi, option, static_cast<long>(value));
    case CURLOPTTYPE_OFF_T:
      return loaded.multi_setopt(multi, option, value);
    default:
      return CURLM_UNKNOWN_OPTION;
  }
}

CURLMcode setopt(CURLM* multi, CURLMoption option, void* value) {
  if (kindOf(option) != CURLOPTTYPE_OBJECTPOINT) return CURLM_UNKNOWN_OPTION;
  return loaded.multi_setopt(multi, option, value);
}

// libcurl writes through `out` by the type bits in `info`, so a mismatch is refused before it
// could write another type there.
CURLcode getinfo(CURL* easy, CURLINFO info, long* out) {
  if ((info & CURLINFO_TYPEMASK) != CURLINFO_LONG) return CURLE_BAD_FUNCTION_ARGUMENT;
  return loaded.easy_getinfo(easy, info, out);
}

// CURLINFO_PRIVATE counts as a string, which is how Multi::collect gets its AsyncTransfer pointer
// back through a char*.
CURLcode getinfo(CURL* easy, CURLINFO info, char** out) {
  if ((info & CURLINFO_TYPEMASK) != CURLINFO_STRING) return CURLE_BAD_FUNCTION_ARGUMENT;
  return loaded.easy_getinfo(easy, info, out);
}

}  // namespace kest::httpclient::curl
