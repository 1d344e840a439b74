// libsodium, opened on first use (see lazylib.h).
#include <sodium.h>

#include "lazylib/forward.h"

namespace {
constexpr const char* SO = "libsodium.so.23";
}

// sodium_init itself returns -1 on failure, but 0 or 1 when the library is usable, so failure
// means negative, not merely non-zero. The functions below need no handle from it: only calling it
// first, and stopping on failure, keeps them from aborting when the library is missing.
LAZYLIB_ENTRY(SO, int, sodium_init, (void), (), -1)
LAZYLIB_FORWARD(SO, int, crypto_generichash_init,
                (crypto_generichash_state * state, const unsigned char* key, const size_t keylen, const size_t outlen),
                (state, key, keylen, outlen))
LAZYLIB_FORWARD(SO, int, crypto_generichash_update,
                (crypto_generichash_state * state, const unsigned char* in, unsigned long long inlen),
                (state, in, inlen))
LAZYLIB_FORWARD(SO, int, crypto_generichash_final,
                (crypto_generichash_state * state, unsigned char* out, const size_t outlen), (state, out, outlen))
LAZYLIB_FORWARD(SO, int, crypto_sign_verify_detached,
                (const unsigned char* sig, const unsigned char* m, unsigned long long mlen, const unsigned char* pk),
                (sig, m, mlen, pk))
