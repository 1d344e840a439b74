// Runs libcurl, libsodium and libarchive through the executable's on-first-use loading
// (linked like korvane-desktop: the core library and korvane_lazylib, not the libraries).
//
//   lazylib_probe http <url>   GET with the program's own request code: "<status> <body bytes>"
//   lazylib_probe hash <text>  BLAKE2b-256 of the text in hex, then "verify <rc>" for an
//                              all-zero signature (must be -1)
//   lazylib_probe tar <file>   "<name> <size>" for each entry of a (compressed) tar file
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "update/http.h"

namespace {

int http(const char* url) {
  update::http::Request request;
  request.url = url;
  request.total_timeout = std::chrono::milliseconds(10000);
  request.max_body = 1 << 20;
  auto response = update::http::get(request);
  if (!response) {
    std::printf("error %s\n", response.error().error.message().c_str());
    return 1;
  }
  std::printf("%ld %zu\n", response->status, response->body.size());
  return 0;
}

int hash(std::string_view text) {
  if (sodium_init() < 0) return 1;
  unsigned char out[32];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof out);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_generichash_final(&state, out, sizeof out);
  for (unsigned char c : out) std::printf("%02x", c);
  const unsigned char sig[64] = {};
  const unsigned char pk[32] = {};
  std::printf("\nverify %d\n", crypto_sign_verify_detached(sig, out, sizeof out, pk));
  return 0;
}

int tar(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  archive* a = archive_read_new();
  if (!a) return 1;
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    std::printf("error %s\n", archive_error_string(a));
    archive_read_free(a);
    return 1;
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK)
    std::printf("%s %lld\n", archive_entry_pathname(entry), static_cast<long long>(archive_entry_size(entry)));
  archive_read_free(a);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view what = argv[1];
  if (what == "http") return http(argv[2]);
  if (what == "hash") return hash(argv[2]);
  if (what == "tar") return tar(argv[2]);
  return 2;
}
