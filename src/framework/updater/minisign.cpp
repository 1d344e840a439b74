/*
 * Reads minisign public keys and signatures from text and verifies Ed25519 signatures with
 * libsodium. parse_public_key and parse_signature accept the file's text or the Base64 of the
 * whole file, a key also as its bare Base64 line, and pass each form to one strict parser that
 * checks lengths before it copies bytes into fixed arrays. verify compares the key ids, then
 * checks the signature over the data, then the global signature over that signature and the
 * trusted comment. A parsed trusted comment is therefore proven only once verify has succeeded.
 */
#include "framework/updater/minisign.h"

#include <sodium.h>

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace framework::updater::minisign {

namespace {

// The first two bytes of a decoded line. In a signature, "Ed" means that the data itself was
// signed and "ED" that its BLAKE2b hash was; a key line must carry "Ed" whichever of the two its
// signatures use.
constexpr std::string_view kAlgLegacy = "Ed";
constexpr std::string_view kAlgPrehashed = "ED";
constexpr std::size_t kKeyLineBytes = 2 + KEY_ID_BYTES + PUBLIC_KEY_BYTES;  // 42
constexpr std::size_t kSigLineBytes = 2 + KEY_ID_BYTES + SIGNATURE_BYTES;   // 74
// Far more than any real key or signature file; keeps hostile input cheap to refuse.
constexpr std::size_t kMaxTextBytes = 64 * 1024;

util::Error key_error(std::string_view why) { return util::Error(fmt::format("invalid public key: {}", why)); }
util::Error sig_error(std::string_view why) { return util::Error(fmt::format("invalid signature: {}", why)); }

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal and
  // does not throw.
  return text.substr(0, prefix.size()) == prefix;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits into lines at LF; a CR before the LF belongs to the line end. A final line
// without LF counts; an empty text after the last LF does not.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into text, which must outlive them; the parsers copy what they keep into
  // strings and arrays.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The Base64 line of a key or signature: trailing blanks are tolerated (minisign trims
// them), anything else must be exact.
std::optional<std::string> decode_line(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return base64_decode(line);
}

// N comes from the destination, and memcpy does not look at the length of bytes, so callers must
// have checked that at least N bytes are there.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

util::Result<PublicKey> parse_key_line(std::string_view line) {
  auto raw = decode_line(line);
  if (!raw) return util::fail(key_error("the key line is not Base64"));
  // The exact length keeps every substr and copy below in range: the tag is bytes 0 to 1, the key
  // id 2 to 9 and the key 10 to 41.
  if (raw->size() != kKeyLineBytes)
    return util::fail(key_error(fmt::format("the key line holds {} bytes, not {}", raw->size(), kKeyLineBytes)));
  std::string_view bytes = *raw;
  if (bytes.substr(0, 2) != kAlgLegacy) return util::fail(key_error("not an Ed25519 key (algorithm tag is not \"Ed\")"));
  PublicKey key;
  copy_bytes(key.key_id, bytes.substr(2, KEY_ID_BYTES));
  copy_bytes(key.key, bytes.substr(2 + KEY_ID_BYTES, PUBLIC_KEY_BYTES));
  return key;
}

// "untrusted comment: ..." then the key line, then nothing but white space.
util::Result<PublicKey> parse_key_file(std::string_view text) {
  // Callers have already matched UNTRUSTED_PREFIX at the start of text, so the first line is at
  // least that long and cutting the prefix off below stays in range.
  auto lines = split_lines(text);
  if (lines.size() < 2) return util::fail(key_error("the key line is missing after the comment"));
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (!trim_spaces(lines[i]).empty()) return util::fail(key_error("unexpected text after the key line"));
  if (lines[0].size() > UNTRUSTED_PREFIX.size() + MAX_UNTRUSTED_COMMENT)
    return util::fail(key_error("the comment line is too long"));
  auto key = parse_key_line(lines[1]);
  if (!key) return key;
  key->comment = std::string(lines[0].substr(UNTRUSTED_PREFIX.size()));
  return key;
}

// The four lines are the untrusted comment, the signature, the trusted comment and the global
// signature; only blank lines may follow.
util::Result<Signature> parse_signature_file(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4) return util::fail(sig_error(fmt::format("expected 4 lines, found {}", lines.size())));
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!trim_spaces(lines[i]).empty()) return util::fail(sig_error("unexpected text after the global signature"));

  Signature sig;
  // The prefix is tested before its length is subtracted: the sizes are unsigned, and a shorter
  // line would wrap round to a huge number. The third line is handled in the same order.
  if (!starts_with(lines[0], UNTRUSTED_PREFIX))
    return util::fail(sig_error("the first line does not start with \"untrusted comment: \""));
  if (lines[0].size() - UNTRUSTED_PREFIX.size() > MAX_UNTRUSTED_COMMENT)
    return util::fail(sig_error("the untrusted comment is too long"));
  // Neither signature covers this comment, so nothing may be decided by it.
  sig.untrusted_comment = std::string(lines[0].substr(UNTRUSTED_PREFIX.size()));

  auto raw = decode_line(lines[1]);
  if (!raw) return util::fail(sig_error("the signature line is not Base64"));
  if (raw->size() != kSigLineBytes)
    return util::fail(
        sig_error(fmt::format("the signature line holds {} bytes, not {}", raw->size(), kSigLineBytes)));
  std::string_view bytes = *raw;
  std::string_view alg = bytes.substr(0, 2);
  // The tag decides what verify hands to the Ed25519 check: the data or its hash.
  if (alg == kAlgLegacy) {
    sig.algorithm = Algorithm::Legacy;
  } else if (alg == kAlgPrehashed) {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return util::fail(sig_error(fmt::format("unsupported signature algorithm 0x{:02x}{:02x}",
                                            static_cast<unsigned char>(alg[0]),
                                            static_cast<unsigned char>(alg[1]))));
  }
  copy_bytes(sig.key_id, bytes.substr(2, KEY_ID_BYTES));
  copy_bytes(sig.signature, bytes.substr(2 + KEY_ID_BYTES, SIGNATURE_BYTES));

  if (!starts_with(lines[2], TRUSTED_PREFIX))
    return util::fail(sig_error("the third line does not start with \"trusted comment: \""));
  if (lines[2].size() - TRUSTED_PREFIX.size() > MAX_TRUSTED_COMMENT)
    return util::fail(sig_error("the trusted comment is too long"));
  // Kept byte for byte, trailing blanks included, because verify rebuilds the signed message from
  // it; trimming it would make a valid global signature fail.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));

  auto global = decode_line(lines[3]);
  if (!global) return util::fail(sig_error("the global signature is not Base64"));
  if (global->size() != SIGNATURE_BYTES)
    return util::fail(
        sig_error(fmt::format("the global signature holds {} bytes, not {}", global->size(), SIGNATURE_BYTES)));
  copy_bytes(sig.global_signature, *global);
  return sig;
}

bool sodium_ready() {
  // The static runs sodium_init once, even with concurrent first calls, and keeps the result.
  // sodium_init gives 0 on success, 1 when it was already initialised and -1 on failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
  std::string out;
  out.reserve(16);
  // Prints from the last byte to the first, as a little-endian number is read: the bytes 01 02 03
  // 04 05 06 07 08 give "0807060504030201". The test comes before the decrement, so the unsigned
  // index ends properly at 0.
  for (std::size_t i = KEY_ID_BYTES; i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // Four characters of 6 bits fill the low 24 bits. "TWE=" gives 19, 22, 4 and a padding zero,
    // which is 0x4D6100; with one pad, the bytes 4D 61 ("Ma") come out. "TWF=" gives 0x4D6140,
    // whose low byte is not zero, so it is refused.
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      // Padding counts only as the third or fourth character of the last group. Elsewhere "="
      // falls through to value, which gives -1 for it.
      if (c == '=' && last && j >= 2) {
        ++pad;
        bits <<= 6;
        continue;
      }
      int v = value(c);
      // The test of pad refuses a character after padding, as in "TQ=A".
      if (v < 0 || pad > 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits that padding leaves over must be zero (one spelling per byte string).
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

util::Result<PublicKey> parse_public_key(std::string_view text) {
  if (text.size() > kMaxTextBytes) return util::fail(key_error("the text is too long"));
  // Must come before the single-line rule below, which would refuse a key file for the spaces and
  // line breaks it contains.
  if (starts_with(text, UNTRUSTED_PREFIX)) return parse_key_file(text);
  std::string_view trimmed = trim_spaces(text);
  if (trimmed.empty()) return util::fail(key_error("the text is empty"));
  if (trimmed.find_first_of(" \t\r\n") != std::string_view::npos)
    return util::fail(key_error("expected one Base64 line or a minisign public key file"));
  auto decoded = base64_decode(trimmed);
  // The decoded length tells a bare key line, 42 bytes, from a whole key file, which is recognised
  // by its prefix. parse_key_line decodes the text again and checks the tag.
  if (decoded && decoded->size() == kKeyLineBytes) return parse_key_line(trimmed);
  // The Base64 of a whole key file (the compiled-in form).
  if (decoded && starts_with(*decoded, UNTRUSTED_PREFIX)) return parse_key_file(*decoded);
  if (!decoded) return util::fail(key_error("not Base64"));
  return util::fail(key_error(fmt::format("{} bytes are neither a key nor a key file", decoded->size())));
}

util::Result<Signature> parse_signature(std::string_view text) {
  if (text.size() > kMaxTextBytes) return util::fail(sig_error("the text is too long"));
  // There is no bare-line form as there is for keys, since a signature needs all four lines. In
  // the Base64 form only outer white space is trimmed; base64_decode refuses line breaks inside
  // it.
  if (starts_with(text, UNTRUSTED_PREFIX)) return parse_signature_file(text);
  std::string_view trimmed = trim_spaces(text);
  if (trimmed.empty()) return util::fail(sig_error("the text is empty"));
  auto decoded = base64_decode(trimmed);
  if (decoded && starts_with(*decoded, UNTRUSTED_PREFIX)) return parse_signature_file(*decoded);
  return util::fail(sig_error("neither a minisign signature nor the Base64 of one"));
}

util::Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return util::fail("the cryptography library could not be initialised");
  // Gives a clear message when the wrong key is used. Matching ids prove nothing by themselves;
  // the Ed25519 checks below do.
  if (sig.key_id != key.key_id)
    return util::fail(fmt::format("the signature was made with key {}, not with the update key {}",
                                  key_id_hex(sig.key_id), key_id_hex(key.key_id)));

  int rc = 0;
  if (sig.algorithm == Algorithm::Prehashed) {
    // An unkeyed BLAKE2b hash of 64 bytes, as minisign uses for "ED". The output length enters
    // into the hash, so a shorter one would not be a prefix of this and no signature would match.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    crypto_generichash_final(&state, hash.data(), hash.size());
    rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.key.data());
  }
  if (rc != 0) return util::fail("the signature does not match the data");

  // The global signature's message is the 64 raw signature bytes followed by the trusted comment,
  // with nothing between. This ties the comment to this one signature: a comment and global
  // signature taken from another signed file fail here.
  std::string signed_comment;
  signed_comment.reserve(SIGNATURE_BYTES + sig.trusted_comment.size());
  signed_comment.append(reinterpret_cast<const char*>(sig.signature.data()), SIGNATURE_BYTES);
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return util::fail("the trusted comment's signature does not match");
  return {};
}

util::Status verify(const PublicKey& key, std::string_view signature_text, std::string_view data) {
  auto sig = parse_signature(signature_text);
  if (!sig) return util::fail(std::move(sig.error()));
  return verify(key, *sig, data);
}

}  // namespace framework::updater::minisign
