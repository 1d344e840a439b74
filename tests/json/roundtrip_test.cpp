// Property: any value written by the writers reads back equal, in all three styles, and
// writing it again gives the same text.
#include "json/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "util/text.h"

namespace {

// Builds random JSON values from a seeded generator. All choices draw from the one rng_, so adding
// or moving a draw changes every value after it.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  json::Value value(int depth) {
    // Kinds 6 and 7 are the containers. From depth 6 on only the six scalar kinds can be picked,
    // which ends the recursion.
    int kind = pick(depth < 6 ? 8 : 6);
    switch (kind) {
      case 0: return json::Value(nullptr);
      case 1: return json::Value(pick(2) == 1);
      // The shift spreads 32-bit draws over the whole 64-bit range. Bits pushed past the top are
      // dropped, which is well defined for unsigned values.
      case 2: return json::Value(static_cast<uint64_t>(rng_()) << pick(40));
      // The final -1 keeps the result negative even when the draw is 0.
      case 3: return json::Value(-static_cast<int64_t>(rng_() >> 1) * (1 + pick(1000)) - 1);
      case 4: return json::Value(finite_double());
      case 5: return json::Value(text());
      case 6: {
        json::Array a;
        for (int n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
        return json::Value(std::move(a));
      }
      default: {
        json::Object o;
        // Keys are not checked for repeats, and text() is empty about once in 12 times, so objects
        // with duplicate keys can occur and must survive too.
        for (int n = pick(5); n > 0; --n) o.push_back(text(), value(depth + 1));
        return json::Value(std::move(o));
      }
    }
  }

 private:
  // Gives 0 to n - 1; n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  double finite_double() {
    switch (pick(4)) {
      case 0: return static_cast<double>(static_cast<int>(rng_() % 100000));  // integral: 6052.0
      case 1: return (static_cast<double>(rng_()) - 2147483648.0) / 1000.0;
      default: {
        double d;
        // Any bit pattern may come up, including subnormals. Infinities and NaN are drawn again,
        // because the writer turns them into null and they would not read back equal.
        do {
          uint64_t bits = (static_cast<uint64_t>(rng_()) << 32) | rng_();
          d = std::bit_cast<double>(bits);
        } while (!std::isfinite(d));
        return d;
      }
    }
  }

  std::string text() {
    static const char32_t specials[] = {0x0, 0x1, 0x8, 0x9, 0xA, 0xC, 0xD, 0x1F, '"', '\\', '/', 0x7F,
                                        0xE9, 0x2028, 0x20AC, 0xFEFF, 0xFFFF, 0x1D11E, 0x10FFFF};
    std::string s;
    for (int n = pick(12); n > 0; --n) {
      switch (pick(3)) {
        case 0: s += static_cast<char>('a' + pick(26)); break;
        case 1: util::append_utf8(s, specials[pick(sizeof specials / sizeof specials[0])]); break;
        default: {
          char32_t c = static_cast<char32_t>(rng_() % 0x110000);
          // Surrogates are not valid code points in UTF-8, so they are replaced.
          if (c >= 0xD800 && c <= 0xDFFF) c = 'x';
          util::append_utf8(s, c);
        }
      }
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(JsonRoundTrip, WrittenValuesReadBackEqual) {
  Gen gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    json::Value v = gen.value(0);
    const std::string compact = json::to_compact(v);
    auto back = json::parse(compact);
    ASSERT_TRUE(back) << compact << ": " << back.error().message();
    ASSERT_EQ(*back, v) << compact;
    ASSERT_EQ(json::to_compact(*back), compact);

    const std::string pretty = json::to_pretty(v);
    auto from_pretty = json::parse(pretty);
    ASSERT_TRUE(from_pretty) << pretty;
    ASSERT_EQ(*from_pretty, v) << pretty;

    const std::string sorted = json::to_sorted(v);
    auto from_sorted = json::parse(sorted);
    ASSERT_TRUE(from_sorted) << sorted;
    // Sorting may reorder members, so the text is compared here and not the value: sorting a
    // second time must change nothing.
    ASSERT_EQ(json::to_sorted(*from_sorted), sorted);
  }
}

}  // namespace
