// Defines a forwarder: a function with the library's own name and prototype that calls
// the library's function, resolved once on the first call.
#pragma once

#include "lazylib/lazylib.h"

#define LAZYLIB_FORWARD(soname, ret, name, params, args)                                              \
  ret name params {                                                                                  \
    using Fn = ret(*) params;                                                                        \
    static const Fn fn = reinterpret_cast<Fn>(::lazylib::required(soname, #name));                   \
    return fn args;                                                                                  \
  }

// The same for a function that begins the library's use: when the library cannot be
// opened it returns `missing` instead.
#define LAZYLIB_ENTRY(soname, ret, name, params, args, missing)                                       \
  ret name params {                                                                                  \
    using Fn = ret(*) params;                                                                        \
    static const Fn fn = reinterpret_cast<Fn>(::lazylib::symbol(soname, #name));                     \
    return fn ? fn args : (missing);                                                                 \
  }
