/*
 * Pins down how version texts become comparable parts, how two texts are ordered, and how a
 * release map yields an update target. A text is cut at its dots into parts, and comparison goes
 * part by part from the left. Picking the newest release or a beta relies on that same order, so a
 * change in parsing can show up in the later tables too.
 */
#include "update/version.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using update::version::find_latest_any;
using update::version::is_newer_version;
using update::version::parse_version;
using update::version::ParsedVersion;
using update::version::select_beta_target;
using update::version::VersionPart;

// A part is (number, kind, kind number). The rows show kind 0 for dev, 1 for a and alpha, 2 for b
// and beta, 3 for c, rc, pre and preview, 4 for unknown text, and 255 for a plain number.
// "2025.2.0b3" is cut into 2025, 2 and 0b3, and the last becomes (0, 2, 3). A piece without a
// leading ASCII digit adds no part, so "1.0.post1" reads like "1.0".
TEST(VersionParse, Table) {
  struct Case {
    const char* text;
    ParsedVersion parts;
  };
  // Without the rewrite of ".dev" its piece would start with a letter and be dropped, and
  // "2025.3.0.dev20250101" would read as the plain release. 4294967295 is the largest 32-bit
  // value: one more turns a kind number into 0, but drops a whole release piece.
  const Case cases[] = {
      {"2025.2.0", {{2025, 255, 0}, {2, 255, 0}, {0, 255, 0}}},
      {"2025.2.0b3", {{2025, 255, 0}, {2, 255, 0}, {0, 2, 3}}},
      {"1.0-rc.2", {{1, 255, 0}, {0, 3, 0}, {2, 255, 0}}},
      {"1.0rc", {{1, 255, 0}, {0, 3, 0}}},
      {"1-", {{1, 4, 0}}},
      {"1--", {{1, 4, 0}}},  // one hyphen skipped, the second is an unknown kind
      {"1-1", {{1, 4, 1}}},  // empty kind text between the hyphen and the digit
      {"2025.3.0.dev20250101", {{2025, 255, 0}, {3, 255, 0}, {0, 0, 20250101}}},
      {"1.0.dev.dev", {{1, 255, 0}, {0, 0, 0}}},  // only the first ".dev" is rewritten
      {"1.0a1", {{1, 255, 0}, {0, 1, 1}}},
      {"1.0alpha2", {{1, 255, 0}, {0, 1, 2}}},
      {"1.0beta2", {{1, 255, 0}, {0, 2, 2}}},
      {"1.0c1", {{1, 255, 0}, {0, 3, 1}}},
      {"1.0pre1", {{1, 255, 0}, {0, 3, 1}}},
      {"1.0preview1", {{1, 255, 0}, {0, 3, 1}}},
      {"1.0RC1", {{1, 255, 0}, {0, 4, 1}}},  // case-sensitive: unknown kind
      {"1.0b1x", {{1, 255, 0}, {0, 2, 0}}},  // kind digits that are not all digits
      {"1.0b4294967295", {{1, 255, 0}, {0, 2, 4294967295u}}},
      {"1.0b4294967296", {{1, 255, 0}, {0, 2, 0}}},
      {"4294967295", {{4294967295u, 255, 0}}},
      {"1.4294967296", {{1, 255, 0}}},  // oversized release number: piece dropped
      {"1.99999999999999999999999", {{1, 255, 0}}},
      {"007.1", {{7, 255, 0}, {1, 255, 0}}},
      {"1.0.post1", {{1, 255, 0}, {0, 255, 0}}},
      {"1.0post1", {{1, 255, 0}, {0, 4, 1}}},
      {"r2.0", {{0, 255, 0}}},
      {"1..2", {{1, 255, 0}, {2, 255, 0}}},
      {".1.", {{1, 255, 0}}},
      // Epochs and local versions, as these rules read them.
      {"1!2.0", {{1, 4, 2}, {0, 255, 0}}},
      {"1.0+local.7", {{1, 255, 0}, {0, 4, 0}, {7, 255, 0}}},
      {"1.0+abc", {{1, 255, 0}, {0, 4, 0}}},
      {"", {}},
      {"abc", {}},
      {"latest", {}},
      {"v1.0", {{0, 255, 0}}},
      {"\xd9\xa1.2", {{2, 255, 0}}},  // a non-ASCII digit is no digit
      {"1.\xff""2", {{1, 255, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.parts) << "text: " << c.text;
  }
}

// Parts with the same leading number are ordered by kind, so "2025.2.0" beats "2025.2.0b1": (0,
// 255, 0) is above (0, 2, 1). When one list of parts is the start of the other, the longer one is
// newer, as with "1.0.0" over "1.0". If either text has no parts, the answer is false.
TEST(VersionOrder, Table) {
  struct Case {
    const char* candidate;
    const char* reference;
    bool newer;
  };
  const Case cases[] = {
      {"2025.2.0", "2025.1.10", true},
      {"2025.1.10", "2025.2.0", false},
      {"2025.10.0", "2025.9.3", true},
      {"2025.2.0", "2025.2.0b1", true},
      {"2025.2.0b1", "2025.2.0", false},
      {"2025.2.0b10", "2025.2.0b9", true},
      {"2025.2.0rc1", "2025.2.0b3", true},
      {"2025.2.0b1", "2025.2.0a5", true},
      {"2025.2.0a1", "2025.2.0.dev5", true},
      {"2025.2.0.dev5", "2025.2.0a1", false},
      {"2025.3.0.dev20250101", "2025.2.0", true},
      {"1.0.0", "1.0", true},
      {"1.0", "1.0.0", false},
      {"2025.2.0", "2025.2.0", false},
      {"1.0.post1", "1.0", false},
      {"1.0", "1.0.post1", false},
      {"1.0", "1.0post1", true},
      {"1.0post1", "1.0", false},
      {"1.0", "1.0-1", true},
      {"1.0-1", "1.0", false},
      {"1.0RC1", "1.0rc1", true},
      {"1.0rc1", "1.0RC1", false},
      {"r2.0", "1.5", false},
      {"1.4294967296", "1", false},
      {"1", "1.4294967296", false},
      {"1.0b4294967296", "1.0b", false},
      {"1.0b", "1.0b4294967296", false},
      {"1.0b1", "1.0beta1", false},  // equal
      {"1.0beta1", "1.0b1", false},
      {"1-", "1", false},  // (1,4,0) below (1,255,0)
      {"1", "1-", true},
      {"1-", "1.0", false},
      {"2!1.0", "1!2.0", true},  // (2,4,1) vs (1,4,2): the leading number decides
      {"1!2.0", "2!1.0", false},
      {"1!1.0", "2.0", false},  // an epoch is no more than a number with a kind
      {"2.0", "1!1.0", true},
      {"1.0+local", "1.0", false},  // the local part turns 0 into (0,4,0)
      {"1.0", "1.0+local", true},
      {"4294967295.0", "4294967294.9", true},
      {"", "1.0", false},
      {"1.0", "", false},
      {"", "", false},
      {"abc", "1.0", false},
      {"1.0", "abc", false},
      {"latest", "dev", false},
      {"1.0", "latest", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.candidate, c.reference), c.newer)
        << c.candidate << " newer than " << c.reference;
  }
}

// File{} is an available file and File{true} a yanked one. A release counts when at least one of
// its files is not yanked, so an empty list does not count.
struct File {
  bool yanked = false;
};
using Releases = std::vector<std::pair<std::string, std::vector<File>>>;

// The result is the key as it was written, which is how the tie rows can tell the spellings apart.
// A key must be strictly newer to replace the best one so far; accepting equal keys would give
// "1.0beta1" in the first tie row.
TEST(VersionReleaseMap, LatestAny) {
  struct Case {
    const char* name;
    Releases releases;
    std::optional<std::string> latest;
  };
  const Case cases[] = {
      {"yanked-only and empty file lists are skipped",
       {{"2025.1.0", {File{}}}, {"2025.2.0b1", {File{true}, File{true}}}, {"2025.1.1", {}}},
       "2025.1.0"},
      {"keys that do not start with a digit are skipped",
       {{"latest", {File{}}}, {"dev", {File{}}}},
       std::nullopt},
      {"no release at all", {}, std::nullopt},
      {"empty key", {{"", {File{}}}}, std::nullopt},
      {"one good file among yanked ones is enough",
       {{"2025.1.0", {File{}}}, {"2025.3.0", {File{true}, File{false}}}},
       "2025.3.0"},
      {"pre-releases of any kind count",
       {{"2025.2.0", {File{}}}, {"2025.3.0.dev1", {File{}}}, {"2025.2.1rc1", {File{}}}},
       "2025.3.0.dev1"},
      {"a tie keeps the key met first",
       {{"1.0b1", {File{}}}, {"1.0beta1", {File{}}}},
       "1.0b1"},
      {"a tie keeps the key met first (other order)",
       {{"1.0.post1", {File{}}}, {"1.0", {File{}}}},
       "1.0.post1"},
      {"a word key after a number changes nothing",
       {{"2025.1.0", {File{}}}, {"abc", {File{}}}, {"1x", {File{}}}},
       "2025.1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_latest_any(c.releases), c.latest) << c.name;
  }

  // A std::map works too; its order is sorted by key.
  std::map<std::string, std::vector<File>> sorted{{"2025.10.0", {File{}}}, {"2025.9.0", {File{}}}};
  // By text "2025.10.0" sorts before "2025.9.0", so taking the last key of the map would give the
  // wrong release. The parts compare 10 with 9 as numbers.
  EXPECT_EQ(find_latest_any(sorted), "2025.10.0");
}

// A beta candidate needs a b with a digit directly on both sides and a file that is not yanked.
// The newest candidate is returned only if it is newer than stable; otherwise the stable text
// comes back unchanged, even when it cannot be parsed. With stable "2025.2.1", "2025.3.0b2" wins
// at the second part, 3 against 2.
TEST(VersionReleaseMap, BetaTarget) {
  struct Case {
    const char* name;
    Releases releases;
    const char* stable;
    const char* target;
  };
  const Case cases[] = {
      {"b beats stable, rc is no beta candidate",
       {{"2025.3.0b2", {File{}}}, {"2025.3.0rc1", {File{}}}, {"2025.2.1", {File{}}}},
       "2025.2.1",
       "2025.3.0b2"},
      {"stable newer than the beta",
       {{"2025.3.0b2", {File{}}}, {"2025.3.0", {File{}}}},
       "2025.3.0",
       "2025.3.0"},
      {"no beta candidate", {{"2025.2.0", {File{}}}}, "2025.2.0", "2025.2.0"},
      {"spelled-out beta, a and .dev are no candidates",
       {{"2025.3.0beta1", {File{}}}, {"2025.3.0a1", {File{}}}, {"2025.3.0.dev1", {File{}}}},
       "2025.2.0",
       "2025.2.0"},
      {"a yanked beta is ignored", {{"2025.3.0b1", {File{true}}}}, "2025.2.0", "2025.2.0"},
      {"the newest beta wins",
       {{"2025.3.0b9", {File{}}}, {"2025.3.0b10", {File{}}}, {"2025.3.0b2", {File{}}}},
       "2025.2.0",
       "2025.3.0b10"},
      {"b without digits on both sides is no candidate",
       {{"2025.3.0-b1", {File{}}}, {"2025.3.0b", {File{}}}},
       "2025.2.0",
       "2025.2.0"},
      {"a short key is never a candidate", {{"1b", {File{}}}}, "0.1", "0.1"},
      {"a beta equal to stable is not newer", {{"1.0b1", {File{}}}}, "1.0beta1", "1.0beta1"},
      {"an unparsable stable text is returned", {{"2025.3.0b1", {File{}}}}, "latest", "latest"},
      {"an empty stable text is returned", {{"2025.3.0b1", {File{}}}}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_beta_target(c.releases, c.stable), c.target) << c.name;
  }
}

}  // namespace
