// libcurl, opened on first use (see lazylib.h).
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "lazylib/forward.h"

namespace {
constexpr const char* SO = "libcurl.so.4";
}

// These entries can be called before any curl handle exists, so each has a value to return without
// the library. curl_easy_strerror is one of them because a caller that has just received
// CURLE_FAILED_INIT may ask for its text, and a forwarder would abort at that point.
LAZYLIB_ENTRY(SO, CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
LAZYLIB_ENTRY(SO, CURL*, curl_easy_init, (void), (), nullptr)
LAZYLIB_ENTRY(SO, CURLU*, curl_url, (void), (), nullptr)
LAZYLIB_ENTRY(SO, struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* text), (list, text),
              nullptr)
LAZYLIB_ENTRY(SO, const char*, curl_easy_strerror, (CURLcode code), (code), "the HTTP library could not be loaded")
LAZYLIB_FORWARD(SO, CURLcode, curl_easy_perform, (CURL * h), (h))
LAZYLIB_FORWARD(SO, void, curl_easy_cleanup, (CURL * h), (h))
LAZYLIB_FORWARD(SO, void, curl_easy_reset, (CURL * h), (h))
LAZYLIB_FORWARD(SO, void, curl_free, (void* p), (p))
LAZYLIB_FORWARD(SO, void, curl_slist_free_all, (struct curl_slist * list), (list))
LAZYLIB_FORWARD(SO, void, curl_url_cleanup, (CURLU * u), (u))
LAZYLIB_FORWARD(SO, CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned int flags),
                (u, what, part, flags))
LAZYLIB_FORWARD(SO, CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
                (u, what, part, flags))

// The option's type is part of its number: long below 10000, then object pointers,
// function pointers, curl_off_t and blobs in steps of 10000.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  using Fn = CURLcode (*)(CURL*, CURLoption, ...);
  // Fn stays variadic like the real function, since some platforms pass variadic arguments
  // differently from fixed ones.
  static const Fn fn = reinterpret_cast<Fn>(lazylib::required(SO, "curl_easy_setopt"));
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // Variadic arguments cannot be handed on unread, so each is fetched with the type its number
  // implies. The bounds must be tested in ascending order: CURLOPT_TIMEOUT (13) is read as a long,
  // CURLOPT_URL (10002) as a pointer. A caller passing a plain int for a long option has undefined
  // behaviour.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = fn(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = fn(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = fn(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = fn(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every information item is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  using Fn = CURLcode (*)(CURL*, CURLINFO, ...);
  static const Fn fn = reinterpret_cast<Fn>(lazylib::required(SO, "curl_easy_getinfo"));
  va_list ap;
  va_start(ap, info);
  // The pointer's real type does not matter here; the library derives it from info.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(h, info, out);
}
