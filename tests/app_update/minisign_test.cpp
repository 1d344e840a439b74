/*
 * Checks the parsing and verification of minisign public keys and signatures, by exact error text
 * for most refusals. The first tests make key pairs and signatures in process, then alter one part
 * at a time so that a failure points at a single check. The fixture at the end runs the installed
 * minisign program in a temporary directory and compares both ways: its signatures must verify
 * here, and the signatures made by the test helper must pass there. Both halves share one block of
 * sample data, and both cover the prehashed and the legacy algorithm.
 */
#include "framework/updater/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_update/support.h"
#include "korvane/build_config.h"
#include "support/test_support.h"

namespace {

namespace ms = framework::updater::minisign;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The length 35 is needed because the literal holds a NUL byte, at which a plain C string
// conversion would stop. It counts 19 bytes up to the newline, 3 control bytes and 13 bytes of
// text; with the 1000 'x' the data is 1035 bytes long.
const std::string kData = std::string("the update archive\n\x00\x01\x02 binary bytes", 35) + std::string(1000, 'x');

// For tests in which the key is only a means. It throws instead of using ASSERT because a fatal
// assertion cannot be used in a function that returns a value; GoogleTest reports the exception as
// a failure, with the whole error chain.
ms::PublicKey parse_key(const std::string& text) {
  auto k = ms::parse_public_key(text);
  if (!k) throw std::runtime_error(k.error().chain());
  return *k;
}

// Flips one bit of the byte at `pos` of the decoded Base64 line `line` (0-based) of a
// signature text.
std::string flip_in_line(const std::string& sig, int line, std::size_t pos) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < sig.size()) {
    auto nl = sig.find('\n', start);
    lines.push_back(sig.substr(start, nl - start));
    start = nl + 1;
  }
  auto raw = ms::base64_decode(lines[static_cast<std::size_t>(line)]);
  (*raw)[pos] = static_cast<char>((*raw)[pos] ^ 0x01);
  // Encoding the changed bytes again keeps the line valid Base64 of the same length, so the
  // signature still parses and the failure comes from the cryptographic check, not from the
  // parser.
  lines[static_cast<std::size_t>(line)] = updtest::base64(*raw);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(AppUpdateMinisign, GoodSignaturesVerifyInEveryForm) {
  auto kp = updtest::KeyPair::generate();
  // The three forms of the public key give the same key.
  for (const auto& form : {kp.public_line(), kp.public_file(), kp.manifest_form(), kp.public_line() + "\n"}) {
    SCOPED_TRACE(form);
    auto key = ms::parse_public_key(form);
    ASSERT_TRUE(key) << key.error().chain();
    EXPECT_EQ(ms::key_id_hex(key->key_id), kp.key_id_hex());
    for (bool prehashed : {true, false}) {
      std::string sig = kp.sign(kData, prehashed);
      EXPECT_TRUE(ms::verify(*key, sig, kData)) << prehashed;
      // Feeds carry the Base64 of the file; CRLF line ends are read too.
      EXPECT_TRUE(ms::verify(*key, updtest::base64(sig), kData));
      std::string crlf;
      // Both arms of the conditional must have the same type, hence the one-character string for
      // everything that is not a newline.
      for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      EXPECT_TRUE(ms::verify(*key, crlf, kData));
    }
  }
  auto key = parse_key(kp.public_file());
  // The parsed comment is what follows the "untrusted comment: " prefix, and it ends with the key
  // id in hex.
  EXPECT_EQ(key.comment, "minisign public key " + kp.key_id_hex());
  auto sig = ms::parse_signature(kp.sign(kData, true, "timestamp:1\tfile:x"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->algorithm, ms::Algorithm::Prehashed);
  EXPECT_EQ(sig->trusted_comment, "timestamp:1\tfile:x");
  EXPECT_EQ(sig->untrusted_comment, "signature from minisign secret key");
  // Empty data signs and verifies too.
  EXPECT_TRUE(ms::verify(key, kp.sign("", false), ""));
  EXPECT_TRUE(ms::verify(key, kp.sign("", true), ""));
}

// Each change leaves the text well formed, so it passes the parser. The two messages tell which of
// the two signatures failed: the one over the data or the global one that covers the trusted
// comment.
TEST(AppUpdateMinisign, TamperingFailsWithAClearReason) {
  auto kp = updtest::KeyPair::generate();
  auto key = parse_key(kp.manifest_form());
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    std::string sig = kp.sign(kData, prehashed);
    std::string data = kData;
    // Index 500 lies in the run of 'x' after the first 35 bytes, so this turns one 'x' (0x78) into
    // 'X' (0x58) and keeps the length. The checks below also cover one byte added at the end and
    // one removed from the front.
    data[500] ^= 0x20;
    auto r = ms::verify(key, sig, data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the signature does not match the data");
    EXPECT_FALSE(ms::verify(key, sig, kData + "x"));
    EXPECT_FALSE(ms::verify(key, sig, kData.substr(1)));

    // A flipped byte in the signature itself (after "Ed"/"ED" and the key id).
    r = ms::verify(key, flip_in_line(sig, 1, 10 + 5), kData);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the signature does not match the data");

    // The trusted comment changed, or its global signature flipped.
    std::string tampered = sig;
    // Both strings are 20 characters long and only the last digit differs. The data and its own
    // signature are untouched, so the error has to come from the global signature.
    tampered.replace(tampered.find("timestamp:1700000000"), 20, "timestamp:1700000001");
    r = ms::verify(key, tampered, kData);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the trusted comment's signature does not match");
    r = ms::verify(key, flip_in_line(sig, 3, 7), kData);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the trusted comment's signature does not match");

    // The algorithm switched between legacy and prehashed.
    std::string other = sig;
    // Takes the text between the first and the second newline, which is the signature line. Its
    // decoded bytes start with the two-letter algorithm tag: "ED" for prehashed, "Ed" for legacy,
    // so changing the second letter is enough to switch. The 64 signature bytes stay as they were,
    // made over the other form of the input.
    auto raw = ms::base64_decode(other.substr(other.find('\n') + 1, other.find('\n', other.find('\n') + 1) - other.find('\n') - 1));
    (*raw)[1] = prehashed ? 'd' : 'D';
    auto first_nl = other.find('\n');
    auto second_nl = other.find('\n', first_nl + 1);
    other.replace(first_nl + 1, second_nl - first_nl - 1, updtest::base64(*raw));
    EXPECT_FALSE(ms::verify(key, other, kData));
  }
}

TEST(AppUpdateMinisign, WrongKeyFails) {
  auto kp = updtest::KeyPair::generate();
  auto other = updtest::KeyPair::generate();
  auto key = parse_key(kp.public_file());

  // Signed by another key that claims our key id: the signature does not verify.
  std::string forged = other.sign(kData, true, "timestamp:1", &kp.id);
  auto r = ms::verify(key, forged, kData);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the signature does not match the data");

  // Our key's signature with another key id: refused by the id check.
  r = ms::verify(key, kp.sign(kData, true, "timestamp:1", &other.id), kData);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the signature was made with key " + other.key_id_hex() +
                                     ", not with the update key " + kp.key_id_hex());
  // Here the other key signs under its own id, as happens with a plain mix-up of keys. The id
  // mismatch is reported, not a failed signature, so the message can name the key that was used.
  r = ms::verify(key, other.sign(kData), kData);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("the signature was made with key " + other.key_id_hex()));
}

TEST(AppUpdateMinisign, MalformedTextsAreRefused) {
  auto kp = updtest::KeyPair::generate();
  std::string good = kp.sign(kData);
  // Cuts a valid signature into its four lines, so that each case below can replace one line and
  // keep the others intact.
  auto lines_of = [&](const std::string& text) {
    std::vector<std::string> out;
    std::size_t s = 0;
    while (s < text.size()) {
      auto nl = text.find('\n', s);
      out.push_back(text.substr(s, nl - s));
      s = nl + 1;
    }
    return out;
  };
  auto l = lines_of(good);
  auto sig_bytes = *ms::base64_decode(l[1]);
  // A copy with the unknown tag "XY". The error prints the two bytes in hex: 'X' is 0x58 and 'Y'
  // is 0x59, which gives 0x5859.
  std::string alg_xx = sig_bytes;
  alg_xx[0] = 'X';
  alg_xx[1] = 'Y';

  struct Case {
    std::string text;
    std::string error;
  };
  // Each text breaks one rule, and the exact message shows which check refused it. The signature
  // line must decode to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature;
  // cutting it to 73 is the nearest miss. A first line with the wrong prefix is not recognised as
  // a signature at all, so it gets the same message as "hello".
  std::vector<Case> sig_cases = {
      {"", "invalid signature: the text is empty"},
      {"hello", "invalid signature: neither a minisign signature nor the Base64 of one"},
      {l[0] + "\n" + l[1] + "\n", "invalid signature: expected 4 lines, found 2"},
      {"untrusted: x\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n",
       "invalid signature: neither a minisign signature nor the Base64 of one"},
      {l[0] + "\n" + "RWQ!!!==" + "\n" + l[2] + "\n" + l[3] + "\n", "invalid signature: the signature line is not Base64"},
      {l[0] + "\n" + updtest::base64(sig_bytes.substr(0, 73)) + "\n" + l[2] + "\n" + l[3] + "\n",
       "invalid signature: the signature line holds 73 bytes, not 74"},
      {l[0] + "\n" + updtest::base64(alg_xx) + "\n" + l[2] + "\n" + l[3] + "\n",
       "invalid signature: unsupported signature algorithm 0x5859"},
      {l[0] + "\n" + l[1] + "\ncomment: x\n" + l[3] + "\n",
       "invalid signature: the third line does not start with \"trusted comment: \""},
      {l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + updtest::base64("short") + "\n",
       "invalid signature: the global signature holds 5 bytes, not 64"},
      {good + "more\n", "invalid signature: unexpected text after the global signature"},
      {l[0] + "\n" + l[1] + "\ntrusted comment: " + std::string(8193, 'c') + "\n" + l[3] + "\n",
       "invalid signature: the trusted comment is too long"},
      {"untrusted comment: " + std::string(1025, 'c') + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n",
       "invalid signature: the untrusted comment is too long"},
  };
  for (const auto& c : sig_cases) {
    // Cut to 200 characters because two of the cases carry comments of thousands of characters.
    SCOPED_TRACE(c.text.substr(0, 200));
    auto r = ms::parse_signature(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Trailing white space after the last line is fine.
  EXPECT_TRUE(ms::parse_signature(good + "\n\n  \n"));
  // Dropping the final newline must not matter either.
  EXPECT_TRUE(ms::parse_signature(good.substr(0, good.size() - 1)));

  std::string key_raw = *ms::base64_decode(kp.public_line());
  // A key decodes to 42 bytes: the tag "Ed", 8 bytes of key id and 32 of key. This copy is tagged
  // "ED", which is valid in a signature but not in a key.
  std::string not_ed = key_raw;
  not_ed[1] = 'D';
  // The last case is the Base64 of a whole key file: the outer layer decodes well and the fault is
  // in the key line inside, so the message speaks of the key line and its 40 bytes instead of the
  // outer text.
  std::vector<Case> key_cases = {
      {"", "invalid public key: the text is empty"},
      {"!!!!", "invalid public key: not Base64"},
      {updtest::base64(key_raw.substr(0, 41)), "invalid public key: 41 bytes are neither a key nor a key file"},
      {updtest::base64(not_ed), "invalid public key: not an Ed25519 key (algorithm tag is not \"Ed\")"},
      {"untrusted comment: x\n", "invalid public key: the key line is missing after the comment"},
      {"untrusted comment: x\nnot base64\n", "invalid public key: the key line is not Base64"},
      {kp.public_file() + "extra\n", "invalid public key: unexpected text after the key line"},
      {kp.public_line() + " " + kp.public_line(), "invalid public key: expected one Base64 line or a minisign public key file"},
      {updtest::base64("untrusted comment: x\n" + updtest::base64(key_raw.substr(0, 40)) + "\n"),
       "invalid public key: the key line holds 40 bytes, not 42"},
  };
  for (const auto& c : key_cases) {
    SCOPED_TRACE(c.text);
    auto r = ms::parse_public_key(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(AppUpdateMinisign, Base64IsStrict) {
  EXPECT_EQ(ms::base64_decode("aGk="), "hi");
  EXPECT_EQ(ms::base64_decode("aGV5"), "hey");
  // "aGl=" differs from "aGk=" only in bits that no output byte uses: 'k' is 100100 and 'l' is
  // 100101, and the last two bits are dropped. A lenient decoder would read both as "hi"; here
  // each value has one accepted spelling. The rest are empty, lack padding, have padding in the
  // wrong place, or contain white space.
  for (const char* bad : {"", "aGk", "aGl=", "aG==x===", "a=Gk", "aGk=\n", " aGk=", "aG=k"})
    EXPECT_FALSE(ms::base64_decode(bad)) << bad;
}

TEST(AppUpdateMinisign, CompiledInKeyParses) {
  // The built-in key must carry a comment that ends with the id of the key itself, so replacing
  // the key without its comment, or the reverse, makes this test fail.
  auto key = ms::parse_public_key(build_config::UPDATE_PUBKEY);
  ASSERT_TRUE(key) << key.error().chain();
  ASSERT_TRUE(key->comment);
  EXPECT_THAT(*key->comment, ::testing::EndsWith(ms::key_id_hex(key->key_id)));
}

// --- Debian's minisign tool as the peer ----------------------------------------------

class AppUpdateMinisignTool : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests can rely on
  // the key pair and the data file being in place. The lookup goes through sh because `command -v`
  // is a shell builtin. -W makes a key without a password, so the tool does not prompt.
  void SetUp() override {
    if (testsupport::run_process({"sh", "-c", "command -v minisign"}).exit_code != 0)
      GTEST_SKIP() << "minisign is not installed";
    auto gen = run({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    testsupport::write_file(dir_ / "update.tar.gz", kData);
  }

  // Keeps the rest of the environment, such as PATH, but points HOME at the temporary directory so
  // that the tool does not touch the user's own minisign keys. The timeout ends a run that would
  // otherwise hang.
  testsupport::ProcessResult run(const std::vector<std::string>& argv) {
    testsupport::ProcessOptions o;
    o.env = testsupport::current_env();
    (*o.env)["HOME"] = dir_.path().string();
    o.cwd = dir_.path();
    o.timeout = std::chrono::milliseconds(30000);
    return testsupport::run_process(argv, o);
  }

  // Signs update.tar.gz; `legacy` adds -l.
  std::string sign(bool legacy, const std::string& trusted = "timestamp:1700000000\tfile:update.tar.gz") {
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m",
                                     (dir_ / "update.tar.gz").string(), "-t", trusted};
    if (legacy) argv.push_back("-l");
    auto r = run(argv);
    if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err);
    return testsupport::read_file(dir_ / "update.tar.gz.minisig");
  }

  // GoogleTest builds a new fixture object for each test, so the tests do not share keys or
  // signature files.
  testsupport::TempDir dir_{"kvms"};
};

TEST_F(AppUpdateMinisignTool, SignaturesOfTheToolVerifyAndTamperingFails) {
  std::string pub_file = testsupport::read_file(dir_ / "key.pub");
  auto key = ms::parse_public_key(pub_file);
  ASSERT_TRUE(key) << key.error().chain();
  // The compiled-in form of the same key (what scripts/gen-update-key writes).
  std::string line = pub_file.substr(pub_file.find('\n') + 1);
  // The second line of the key file, without its newline, is the key itself. Below it is put under
  // a new comment and the two lines are encoded as one Base64 text; only the key bytes are
  // compared, as the comments may differ.
  line = line.substr(0, line.find('\n'));
  auto manifest_key =
      ms::parse_public_key(updtest::base64("untrusted comment: minisign public key: " + ms::key_id_hex(key->key_id) + "\n" + line + "\n"));
  ASSERT_TRUE(manifest_key) << manifest_key.error().chain();
  EXPECT_EQ(manifest_key->key, key->key);

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig = sign(legacy);
    auto parsed = ms::parse_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error().chain();
    EXPECT_EQ(parsed->algorithm, legacy ? ms::Algorithm::Legacy : ms::Algorithm::Prehashed);
    EXPECT_TRUE(ms::verify(*key, sig, kData));
    EXPECT_TRUE(ms::verify(*manifest_key, updtest::base64(sig), kData));

    std::string data = kData;
    data[data.size() - 1] ^= 0x01;
    EXPECT_EQ(ms::verify(*key, sig, data).error().message(), "the signature does not match the data");
    // Byte 40 of the decoded line is byte 30 of the signature, after the 10 bytes of tag and key
    // id.
    EXPECT_EQ(ms::verify(*key, flip_in_line(sig, 1, 40), kData).error().message(),
              "the signature does not match the data");
    std::string tampered = sig;
    // Both strings are 11 characters long. The text comes from the default trusted comment of
    // sign(), so a change to that default must be made here too.
    tampered.replace(tampered.find("file:update"), 11, "file:UPDATE");
    EXPECT_EQ(ms::verify(*key, tampered, kData).error().message(), "the trusted comment's signature does not match");
  }

  // Another key of the tool: the key id check refuses it.
  auto gen = run({"minisign", "-G", "-W", "-p", (dir_ / "other.pub").string(), "-s", (dir_ / "other.sec").string()});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  auto other = ms::parse_public_key(testsupport::read_file(dir_ / "other.pub"));
  ASSERT_TRUE(other);
  // sign() still uses key.sec, so the signature is a good one by the first key and only the key
  // given to verify() is wrong.
  auto r = ms::verify(*other, sign(false), kData);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not with the update key " + ms::key_id_hex(other->key_id)));
}

TEST_F(AppUpdateMinisignTool, TheToolAcceptsTheTestSignatures) {
  // The signatures the other tests make by hand are real minisign signatures.
  auto kp = updtest::KeyPair::generate();
  testsupport::write_file(dir_ / "ours.pub", kp.public_file());
  for (bool prehashed : {true, false}) {
    testsupport::write_file(dir_ / "update.tar.gz.minisig", kp.sign(kData, prehashed));
    // No signature path is given: -V looks for the data file's name with .minisig added, which is
    // where the line above wrote it. The tool prints the trusted comment once it has verified it,
    // so the check on the output also depends on the default comment of the helper's sign().
    auto r = run({"minisign", "-V", "-p", (dir_ / "ours.pub").string(), "-m", (dir_ / "update.tar.gz").string()});
    EXPECT_EQ(r.exit_code, 0) << prehashed << " " << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("timestamp:1700000000\tfile:update.tar.gz"));
  }
}

}  // namespace
