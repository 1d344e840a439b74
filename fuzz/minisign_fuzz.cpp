// Fuzzes the minisign parsers: the public-key and signature parsers never misbehave on
// any input, a parsed signature never verifies against data it was not made for, and
// whatever parses as a signature file also parses, the same, as its Base64.
//
// Input: the first byte picks the mode; the rest is the text.
#include "framework/updater/minisign.h"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace ms = framework::updater::minisign;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A fixed key (the fuzzer cannot forge signatures for it).
const ms::PublicKey& fixed_key() {
  static const ms::PublicKey key = [] {
    ms::PublicKey k;
    for (std::size_t i = 0; i < k.key_id.size(); ++i) k.key_id[i] = static_cast<std::uint8_t>(i + 1);
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(k.key.data(), sk, seed);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto key = ms::parse_public_key(text);
      if (key) check(ms::key_id_hex(key->key_id).size() == 16);
      else check(key.error().message().rfind("invalid public key: ", 0) == 0);
      break;
    }
    case 1: {
      auto sig = ms::parse_signature(text);
      if (!sig) {
        check(sig.error().message().rfind("invalid signature: ", 0) == 0);
        break;
      }
      check(sig->trusted_comment.size() <= ms::MAX_TRUSTED_COMMENT);
      check(sig->untrusted_comment.size() <= ms::MAX_UNTRUSTED_COMMENT);
      if (text.substr(0, ms::UNTRUSTED_PREFIX.size()) == ms::UNTRUSTED_PREFIX && text.size() < 40000) {
        auto again = ms::parse_signature(base64(text));
        check(again && again->signature == sig->signature && again->trusted_comment == sig->trusted_comment &&
              again->global_signature == sig->global_signature && again->key_id == sig->key_id);
      }
      ms::Signature forged = *sig;
      forged.key_id = fixed_key().key_id;
      check(!ms::verify(fixed_key(), forged, text));
      break;
    }
    default: {
      auto decoded = ms::base64_decode(text);
      if (decoded) check(base64(*decoded) == text);
      break;
    }
  }
  return 0;
}
