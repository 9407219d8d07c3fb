// libcurl is opened on the first request instead of being linked: loading it with its TLS, LDAP,
// SSH and Kerberos libraries costs every start of the program about 4 ms, and most commands
// (help, version, setup) never make a request. The functions this module calls are defined here
// and forward to the library; when it cannot be opened they fail like libcurl itself would.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

// Table of libcurl entry points, filled once by api() and read by the extern "C" forwarders below.
// A forwarder sees either a complete table or none, so it tests the table and never a single
// pointer. A new function needs a field here, a bind line in api() and a forwarder.
struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  // Kept variadic like the library's own function: calling a variadic function through a
  // fixed-argument pointer type is undefined.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// F is deduced from the field, so the cast always compiles. Nothing checks that the name belongs
// to that field, and the two must be matched by hand.
template <class F>
bool bind(void* library, F& target, const char* name) {
  // Looking up through the handle finds the library's definition, not the forwarder of the same
  // name defined below, which would call itself.
  target = reinterpret_cast<F>(dlsym(library, name));
  return target != nullptr;
}

// Null when the library or one of its functions is missing.
const Api* api() {
  // A function-local static runs the lambda once, even when threads race for the first call.
  // Failure is remembered too: a null result is not retried for the rest of the process.
  static const Api* loaded = []() -> const Api* {
    // RTLD_NOW resolves every symbol here, so an unusable library shows up as null instead of
    // failing in a later call. RTLD_LOCAL keeps its symbols from serving lookups by libraries
    // loaded afterwards.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    // Static because the returned pointer outlives the lambda. The library handle is not closed
    // after success, which keeps these pointers valid.
    static Api a;
    bool ok = bind(library, a.global_init, "curl_global_init") &&
              bind(library, a.easy_init, "curl_easy_init") &&
              bind(library, a.easy_cleanup, "curl_easy_cleanup") &&
              bind(library, a.easy_setopt, "curl_easy_setopt") &&
              bind(library, a.easy_getinfo, "curl_easy_getinfo") &&
              bind(library, a.easy_strerror, "curl_easy_strerror") &&
              bind(library, a.multi_init, "curl_multi_init") &&
              bind(library, a.multi_cleanup, "curl_multi_cleanup") &&
              bind(library, a.multi_add_handle, "curl_multi_add_handle") &&
              bind(library, a.multi_remove_handle, "curl_multi_remove_handle") &&
              bind(library, a.multi_setopt, "curl_multi_setopt") &&
              bind(library, a.multi_perform, "curl_multi_perform") &&
              bind(library, a.multi_poll, "curl_multi_poll") &&
              bind(library, a.multi_info_read, "curl_multi_info_read") &&
              bind(library, a.multi_strerror, "curl_multi_strerror") &&
              bind(library, a.share_init, "curl_share_init") &&
              bind(library, a.share_setopt, "curl_share_setopt") &&
              bind(library, a.slist_append, "curl_slist_append") &&
              bind(library, a.slist_free_all, "curl_slist_free_all");
    // The chain stops at the first missing name, leaving later fields null; that partial table is
    // not handed out.
    return ok ? &a : nullptr;
  }();
  return loaded;
}

// Every option value of the setopt and getinfo families is one argument of register size: a
// long, a curl_off_t, a data pointer or a function pointer.
void* oneArgument(va_list& args) { return va_arg(args, void*); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return api() ? api()->global_init(flags) : CURLE_FAILED_INIT;
}
CURL* curl_easy_init() { return api() ? api()->easy_init() : nullptr; }
// Without the library curl_easy_init gave null, so there is nothing to release.
void curl_easy_cleanup(CURL* handle) {
  if (api()) api()->easy_cleanup(handle);
}
// A variadic list can't be passed on as it came, so the single value is taken out and passed
// again. It is read at pointer width: callers give 1L, not 1.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  void* value = oneArgument(args);
  va_end(args);
  return api() ? api()->easy_setopt(handle, option, value) : CURLE_FAILED_INIT;
}
// When the library is absent the caller's output variable stays unwritten, so the code must be
// checked first.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = oneArgument(args);
  va_end(args);
  return api() ? api()->easy_getinfo(handle, info, out) : CURLE_FAILED_INIT;
}
// Answers without the library as well, since the codes to describe may come from these forwarders'
// own failures.
const char* curl_easy_strerror(CURLcode code) {
  return api() ? api()->easy_strerror(code) : "libcurl could not be loaded";
}
CURLM* curl_multi_init() { return api() ? api()->multi_init() : nullptr; }
CURLMcode curl_multi_cleanup(CURLM* multi) {
  return api() ? api()->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return api() ? api()->multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return api() ? api()->multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  void* value = oneArgument(args);
  va_end(args);
  return api() ? api()->multi_setopt(multi, option, value) : CURLM_BAD_HANDLE;
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return api() ? api()->multi_perform(multi, running) : CURLM_BAD_HANDLE;
}
// On failure this returns at once instead of waiting up to timeoutMs; a loop that ignores the code
// would spin.
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* ready) {
  return api() ? api()->multi_poll(multi, extra, count, timeoutMs, ready) : CURLM_BAD_HANDLE;
}
// Null also means "no more messages", so a draining loop simply ends; left is not written then.
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return api() ? api()->multi_info_read(multi, left) : nullptr;
}
const char* curl_multi_strerror(CURLMcode code) {
  return api() ? api()->multi_strerror(code) : "libcurl could not be loaded";
}
CURLSH* curl_share_init() { return api() ? api()->share_init() : nullptr; }
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list args;
  va_start(args, option);
  void* value = oneArgument(args);
  va_end(args);
  return api() ? api()->share_setopt(share, option, value) : CURLSHE_NOT_BUILT_IN;
}
// Null means failure and leaves the list passed in untouched, so keep the old pointer until the
// result is checked.
curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  return api() ? api()->slist_append(list, data) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
  if (api()) api()->slist_free_all(list);
}

}  // extern "C"
