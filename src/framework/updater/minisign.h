// Minisign signatures over update archives: parsing public keys and signature files, and
// verifying them with libsodium's Ed25519.
//
// Public key: the Base64 of the 42 bytes "Ed", an 8-byte key id and a 32-byte Ed25519
// key, given as that one line, as the two-line file that minisign writes (an
// "untrusted comment: " line, then the key line), or as the Base64 of that file's text
// (the form compiled into the application).
//
// Signature: the four-line file that `minisign -S` writes (or the Base64 of its text, as
// update feeds carry it):
//   untrusted comment: <free text>
//   Base64 of the algorithm ("Ed": Ed25519 over the data, "ED": Ed25519 over the data's
//     BLAKE2b-512 hash), the 8-byte key id and the 64-byte signature
//   trusted comment: <text covered by the global signature>
//   Base64 of the 64-byte global signature (Ed25519 over the signature bytes followed by
//     the trusted comment's text)
//
// Verification requires the key ids to match, the data signature to verify, and the
// global signature to verify; anything else fails. Parsing is pure; only `verify` calls
// into libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace framework::updater::minisign {

inline constexpr std::size_t KEY_ID_BYTES = 8;
inline constexpr std::size_t PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t SIGNATURE_BYTES = 64;
// Longest comment lines accepted (minisign's own limits).
inline constexpr std::size_t MAX_UNTRUSTED_COMMENT = 1024;
inline constexpr std::size_t MAX_TRUSTED_COMMENT = 8192;

inline constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
inline constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

using KeyId = std::array<std::uint8_t, KEY_ID_BYTES>;

// The key id as minisign shows it: the 8 bytes read as a little-endian number, written
// as 16 upper-case hexadecimal digits.
std::string key_id_hex(const KeyId& id);

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, PUBLIC_KEY_BYTES> key{};
  // The untrusted comment of the file form without its prefix, when there was one.
  std::optional<std::string> comment;
};

enum class Algorithm {
  Legacy,     // "Ed": Ed25519 over the data itself
  Prehashed,  // "ED": Ed25519 over BLAKE2b-512 of the data
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, SIGNATURE_BYTES> signature{};
  std::string untrusted_comment;  // without "untrusted comment: "
  std::string trusted_comment;    // without "trusted comment: "
  std::array<std::uint8_t, SIGNATURE_BYTES> global_signature{};
};

// Parses a public key in any of the three forms above. Errors begin "invalid public key: ".
util::Result<PublicKey> parse_public_key(std::string_view text);

// Parses a signature file, or the Base64 of one. Lines may end in LF or CRLF; the last
// line's end is optional, and only white space may follow it. Errors begin
// "invalid signature: ".
util::Result<Signature> parse_signature(std::string_view text);

// Checks the signature of `data` with `key`: equal key ids, the data signature (of the
// data or of its BLAKE2b-512 hash, by algorithm), then the global signature over the
// trusted comment. Errors:
//   "the signature was made with key {id}, not with the update key {id}"
//   "the signature does not match the data"
//   "the trusted comment's signature does not match"
//   "the cryptography library could not be initialised"
util::Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// parse_signature, then verify.
util::Status verify(const PublicKey& key, std::string_view signature_text, std::string_view data);

// Strict standard Base64 (with padding, no white space); nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace framework::updater::minisign
