/*
 * Keeps one dlopen handle per library name in a map guarded by a mutex. symbol looks a function up
 * through that handle, and required turns a null from symbol into an abort. A failed load is
 * stored as null as well, so it is not tried again.
 */
#include "lazylib/lazylib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace lazylib {

void* open(const char* soname) {
  static std::mutex mu;
  static std::map<std::string, void*>* handles = new std::map<std::string, void*>;  // never freed
  std::lock_guard lock(mu);
  auto found = handles->find(soname);
  if (found != handles->end()) return found->second;
  // RTLD_NOW makes unresolved symbols fail here, not in a later call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  (*handles)[soname] = handle;
  return handle;
}

void* symbol(const char* soname, const char* name) {
  void* handle = open(soname);
  return handle ? ::dlsym(handle, name) : nullptr;
}

void* required(const char* soname, const char* name) {
  if (void* fn = symbol(soname, name)) return fn;
  const char* why = ::dlerror();
  std::fprintf(stderr, "korvane-desktop: %s has no usable %s (%s)\n", soname, name, why ? why : "not loaded");
  std::abort();
}

}  // namespace lazylib
